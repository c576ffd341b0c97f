"""A forward of a 1,000,000 x 2 float pandas DataFrame against the same
forward of the numpy array of its data, through one identity filter: locally
and through a worker (each best of several, the two timed in turn after a
warm-up; all ratios from one run, with the load average beside them: the machine may be shared).

A DataFrame is read through numpy's array interface (numpy.asarray), whose
array is the DataFrame's columns side by side (column-major), where the
numpy array given is row-major.

Goals: DataFrame / numpy array <= 1.2x, locally and through a worker.

Usage: python bench/dataframe_forward_bench.py
"""

from bench_build import require_vorn
from plain_filters import Identity
from remote_common import LocalWorker, best_of, load, ms

ROWS = 1_000_000
REPEATS = 5


def graph(worker=None):
    import vorn

    g = vorn.Graph()
    g.node("identity", Identity())
    if worker is not None:
        g.add_worker(worker.address, token=worker.token)
    g.fit([0.0])
    return g


def compare(where, g, frame, array):
    expected = g.forward(array)
    assert g.forward(frame) == expected and len(expected) == ROWS
    # Turn about, so that a burst of load elsewhere falls on both alike.
    t_array = t_frame = float("inf")
    for _ in range(REPEATS):
        t_array = min(t_array, best_of(lambda: g.forward(array), 1, warmup=0))
        t_frame = min(t_frame, best_of(lambda: g.forward(frame), 1, warmup=0))
    print(f"{where}")
    print(f"  numpy array forward  {ms(t_array)}")
    print(f"  DataFrame forward    {ms(t_frame)}")
    print(f"  DataFrame / array    {t_frame / t_array:11.2f}x   (goal <= 1.2)   {load()}")


def main():
    require_vorn()
    import numpy as np
    import pandas as pd

    array = np.random.default_rng(1).random((ROWS, 2))
    frame = pd.DataFrame(array, columns=["a", "b"])
    print(f"forward of a {ROWS:,} x 2 float DataFrame against the numpy array of its data")
    compare("local", graph(), frame, array)
    with LocalWorker() as worker:
        compare("through a worker", graph(worker), frame, array)


if __name__ == "__main__":
    main()
