"""Four parallel branches doing numpy work on arrays of their own: a vorn graph
of four unconnected nodes (one parallel step, each branch on its own thread)
against a ThreadPoolExecutor running the same four calls. numpy releases the
interpreter lock inside its loops, so both can use four cores.

Goal: vorn within 1.2x of the thread pool.
Run: .venv/bin/python bench/parallel_bench.py [size] [repeats]
"""

import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import vorn

SIZE = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000_000
REPEATS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
BRANCHES = 4


class Work:
    """Sorts a private array and answers a checksum: the input is only a token."""

    _kind = "stateless"

    def __init__(self, seed):
        self._data = np.random.default_rng(seed).normal(size=SIZE)

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        return [float(np.sort(self._data)[SIZE // 2]), float(np.sqrt(np.abs(self._data)).sum())]


def best(fn):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    works = [Work(i) for i in range(BRANCHES)]
    g = vorn.Graph()
    for i, w in enumerate(works):
        g.node(f"w{i}", w)
    g.fit([0.0])
    plan = g.compile()
    assert plan["parallel_branches"] == BRANCHES, plan

    outputs = {}

    def through_vorn():
        outputs["vorn"] = g.run()

    def through_pool():
        with ThreadPoolExecutor(max_workers=BRANCHES) as pool:
            outputs["pool"] = list(pool.map(lambda w: w.forward([0.0], None), works))

    def one_by_one():
        outputs["serial"] = [w.forward([0.0], None) for w in works]

    t_vorn = best(through_vorn)
    t_pool = best(through_pool)
    t_serial = best(one_by_one)
    assert [outputs["vorn"][f"w{i}"] for i in range(BRANCHES)] == outputs["pool"] == outputs["serial"]

    print(f"{BRANCHES} branches, numpy sort and sum over {SIZE} values each, best of {REPEATS}, "
          f"load average {os.getloadavg()[0]:.1f}")
    print(f"  vorn run           {t_vorn * 1e3:8.1f} ms")
    print(f"  ThreadPoolExecutor {t_pool * 1e3:8.1f} ms")
    print(f"  one after another  {t_serial * 1e3:8.1f} ms")
    print(f"  vorn / pool        {t_vorn / t_pool:8.2f}x   (goal <= 1.2)")


if __name__ == "__main__":
    main()
