"""Concurrent streams into a worker whose memory budget cannot take all their
chunks at once: 4 and then 16 clients, each streaming 5 chunks of
200,000 x 2 floats (about 11 MB each with its bytes by the worker's estimate
of what decoding a chunk builds) to a worker started with memory=256 MiB (a
budget of 128 MiB), all at once, against the same streams run one after another
through the same worker. Every stream must come back right (its own input,
through an identity filter), whichever way it ran.

Goal: at once <= 1.5x one after another, for 4 and for 16 clients. The
worker's chunks wait for room in its budget in turn, so at once cannot be
much faster than one after another; what is measured is that waiting costs
little beside the work.

Usage: python bench/concurrent_streams_bench.py [--clients 4 16] [--rounds 2]
"""

import argparse
import threading
import time

# vorn and numpy are imported inside functions: a filter's module that holds
# a site-packages module is sent with it as a requirement, and the worker
# then prepares a virtual environment for the plan.
from bench_build import require, require_vorn
from plain_filters import Identity
from remote_common import LocalWorker, load

ROWS = 1_000_000
CHUNK = 200_000
MEMORY = 256 * 2**20


def stream_one(address, token, x):
    """Streams `x` through a graph of its own; True when it came back whole."""
    import numpy as np
    import vorn

    g = vorn.Graph()
    g.node("identity", Identity())
    g.add_worker(address, token=token)
    g.fit([0.0])
    out = g.forward(x, stream=True, chunk_size=CHUNK)
    return bool(np.array_equal(np.asarray(out), x))


def one_after_another(worker, inputs):
    start = time.perf_counter()
    right = [stream_one(worker.address, worker.token, x) for x in inputs]
    return time.perf_counter() - start, right


def at_once(worker, inputs):
    right = [None] * len(inputs)
    errors = []

    def run(i):
        try:
            right[i] = stream_one(worker.address, worker.token, inputs[i])
        except Exception as e:  # reported with the figures
            errors.append(f"client {i}: {e}")
            right[i] = False

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(inputs))]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    for e in errors:
        print("   ", e)
    return elapsed, right


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clients", type=int, nargs="+", default=[4, 16])
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    require("numpy")
    require_vorn()
    import numpy as np

    rng = np.random.default_rng(0)
    with LocalWorker(worker_id="bench-streams", memory=MEMORY) as worker:
        # A first stream starts the worker's fork server and children.
        assert stream_one(worker.address, worker.token, rng.normal(size=(CHUNK, 2)))
        print(f"streams of {ROWS:,} x 2 floats in chunks of {CHUNK:,} into a worker with memory={MEMORY >> 20} MiB")
        for clients in args.clients:
            inputs = [rng.normal(size=(ROWS, 2)) for _ in range(clients)]
            best_seq = best_conc = float("inf")
            all_right = True
            # Alternate the two, so that drift on a shared machine hits both.
            for _ in range(args.rounds):
                t, right = one_after_another(worker, inputs)
                best_seq = min(best_seq, t)
                all_right = all_right and all(right)
                t, right = at_once(worker, inputs)
                best_conc = min(best_conc, t)
                all_right = all_right and all(right)
            print(f"  {clients:2d} clients  one after another {best_seq:8.2f} s   at once {best_conc:8.2f} s   "
                  f"at once / one after another {best_conc / best_seq:5.2f}x (goal <= 1.5)   "
                  f"every stream right: {all_right}   [{load()}]")
        assert worker.proc.poll() is None, "the worker died"


if __name__ == "__main__":
    main()
