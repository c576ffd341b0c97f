"""Streamed forward of 1,000,000 floats through a worker in chunks of 10,000,
against the same forward sent whole (one remote forward), both through the
same worker and an identity filter; best of several runs after warm-up,
with the load average beside the figures.

Goal: the streamed forward at most 0.35x the whole one. Also, for
information, a stream of a single small chunk (its latency is the stream's
fixed cost: a small message after a larger one must not wait for the
peer's delayed acknowledgement).

Usage: python bench/remote_stream_bench.py
"""

import os
import random


# vorn (and numpy) are imported inside functions: a filter's module that
# holds a site-packages module is sent with it as a requirement, and the
# worker then prepares a virtual environment for the plan. These benchmarks
# measure the remote path itself, so their filters' module names none.
from bench_build import require_vorn
from plain_filters import Identity
from remote_common import LocalWorker, best_of, ms

N = 1_000_000
CHUNK = 10_000
REPEATS = 5


def main():
    require_vorn()
    import vorn

    rng = random.Random(1)
    x = [rng.random() for _ in range(N)]
    with LocalWorker() as worker:
        g = vorn.Graph()
        g.node("identity", Identity())
        g.add_worker(worker.address, token=worker.token)
        g.fit([0.0])
        whole = g.forward(x)
        streamed = g.forward(x, stream=True, chunk_size=CHUNK)
        assert whole == x, "remote forward differs from its input"
        assert streamed == x, "streamed forward differs from its input"
        # Alternate the two so drift on a shared machine hits both alike.
        t_whole = t_stream = float("inf")
        for _ in range(REPEATS):
            t_whole = min(t_whole, best_of(lambda: g.forward(x), 1, warmup=0))
            t_stream = min(t_stream, best_of(lambda: g.forward(x, stream=True, chunk_size=CHUNK), 1, warmup=0))
        small = [rng.random() for _ in range(100)]
        t_small = best_of(lambda: g.forward(small, stream=True, chunk_size=CHUNK), 20)
        load = "load {:.1f} {:.1f} {:.1f}".format(*os.getloadavg())
    print(f"remote identity forward of {N:,} floats, best of {REPEATS}   [{load}]")
    print(f"  whole (one forward)          {ms(t_whole)}")
    print(f"  streamed, chunks of {CHUNK:,}  {ms(t_stream)}   ({N // CHUNK} chunks, {t_stream / (N // CHUNK) * 1e3:.2f} ms a chunk)")
    print(f"  streamed / whole             {t_stream / t_whole:10.2f}x   (goal <= 0.35)")
    print(f"  stream of one chunk of 100   {ms(t_small)}   (best of 20)")


if __name__ == "__main__":
    main()
