"""A stream whose filter drops rows, against the same stream through a filter
that keeps every row: 1,000,000 rows of two floats through a worker in
chunks of 10,000. Two inputs are dropped from: one where each row is kept
with a chance of one half (chunks come back with about half their rows), one
where whole chunks are dropped, every second one (half the chunks come back
empty, which the join must pass over). Each stream's result is checked
against a local forward of the whole input; best of several runs,
alternated, with the load average beside the figures.

Goal: each dropping stream at most 1.1x the time of the keeping one.

Usage: python bench/stream_drop_bench.py [--repeats 5]
"""

import argparse
import random

# vorn is imported inside functions: a filter's module that holds a
# site-packages module is sent with it as a requirement.
from bench_build import require_vorn
from plain_filters import KeepRows
from remote_common import LocalWorker, best_of, load, ms

N = 1_000_000
CHUNK = 10_000


def graph(worker, low):
    import vorn

    g = vorn.Graph()
    g.node("keep", KeepRows(low))
    g.add_worker(worker.address, token=worker.token)
    g.fit([[0.0, 0.0]])
    return g


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    require_vorn()
    rng = random.Random(1)
    inputs = {
        "rows dropped at random": [[rng.random(), 1.0] for _ in range(N)],
        "every second chunk dropped": [[float((i // CHUNK) % 2), 1.0] for i in range(N)],
    }
    with LocalWorker(worker_id="bench-drop") as worker:
        keep_all = graph(worker, float("-inf"))
        drop_half = graph(worker, 0.5)
        times = {}
        for name, x in inputs.items():
            expected = [r for r in x if r[0] >= 0.5]
            streamed = drop_half.forward(x, stream=True, chunk_size=CHUNK)
            assert streamed == expected, f"{name}: the stream differs from the forward of the whole input"
            assert keep_all.forward(x, stream=True, chunk_size=CHUNK) == x
            t_keep = t_drop = float("inf")
            for _ in range(args.repeats):
                t_keep = min(t_keep, best_of(lambda: keep_all.forward(x, stream=True, chunk_size=CHUNK), 1, 0))
                t_drop = min(t_drop, best_of(lambda: drop_half.forward(x, stream=True, chunk_size=CHUNK), 1, 0))
            times[name] = (t_keep, t_drop, len(expected))
    print(f"streams of {N:,} rows of two floats in chunks of {CHUNK:,}, best of {args.repeats}   [{load()}]")
    for name, (t_keep, t_drop, kept) in times.items():
        print(f"  {name:28} keeps {kept:9,}: dropping {ms(t_drop)}, keeping {ms(t_keep)}, "
              f"{t_drop / t_keep:5.2f}x (goal <= 1.1)")


if __name__ == "__main__":
    main()
