"""Streams of floats through a worker whose memory budget is small: the
budget sets aside what decoding each chunk builds, estimated from its bytes,
and refuses a chunk only when that estimate passes the whole budget.

A worker started with memory=128 MiB (a budget of 64 MiB) takes a stream of
3,000,000 x 2 floats (a numpy array) in chunks of 1,000,000 rows (18 MB of
MessagePack each) through an identity filter, and then 4 such streams from 4
clients at once. Every stream must come back equal to its input, and the
worker's peak must stay within the budget above its rest: the budget counts
each chunk's copies and its answer until written. (When a chunk of floats was
estimated as a document's numbers, some 94 MB a chunk of 300,000 rows, every
chunk was refused at once; when a chunk's copies and answers went uncounted,
4 clients took the worker's peak 103-115 MiB above its rest.)

Printed: each run's time and the worker's peak resident memory in that run
(its VmHWM, Linux /proc, reset before each run) against what it held at rest
before the first stream, and that peak as a share of the budget; the filters
run in the worker's children, which are not counted.

Usage: python bench/chunk_budget_bench.py [--rows 3000000] [--chunk 1000000] [--clients 4]
"""

import argparse
import threading
import time

# vorn and numpy are imported inside functions: a filter's module that holds
# a site-packages module is sent with it as a requirement.
from bench_build import require, require_vorn
from plain_filters import Identity
from remote_common import LocalWorker, load, status_bytes

MEMORY = 128 * 2**20
# Messages and what decoding them builds share half the worker's memory.
BUDGET = MEMORY // 2


def reset_peak(pid):
    """Starts the process's VmHWM again from its present resident memory."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def stream_one(address, token, x, chunk):
    """Streams `x` through an identity filter; True when it came back whole."""
    import numpy as np
    import vorn

    g = vorn.Graph()
    g.node("identity", Identity())
    g.add_worker(address, token=token)
    g.fit([0.0])
    out = g.forward(x, stream=True, chunk_size=chunk)
    return bool(np.array_equal(np.asarray(out), x))


def at_once(worker, inputs, chunk):
    right = [False] * len(inputs)
    errors = []

    def run(i):
        try:
            right[i] = stream_one(worker.address, worker.token, inputs[i], chunk)
        except Exception as e:  # reported with the figures
            errors.append(f"client {i}: {e}")

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(inputs))]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - start, right, errors


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=3_000_000)
    parser.add_argument("--chunk", type=int, default=1_000_000)
    parser.add_argument("--clients", type=int, default=4)
    args = parser.parse_args()
    require("numpy")
    require_vorn()
    import numpy as np

    rng = np.random.default_rng(0)
    with LocalWorker(worker_id="bench-chunk-budget", memory=MEMORY) as worker:
        pid = worker.proc.pid
        # A first small stream starts the worker's fork server and children.
        assert stream_one(worker.address, worker.token, rng.normal(size=(1000, 2)), 500)
        rest = status_bytes(pid, "VmRSS")
        print(f"streams of {args.rows:,} x 2 floats in chunks of {args.chunk:,} rows into a worker with "
              f"memory={MEMORY >> 20} MiB (at rest {rest / 2**20:.0f} MiB)")
        for clients in (1, args.clients):
            inputs = [rng.normal(size=(args.rows, 2)) for _ in range(clients)]
            reset_peak(pid)
            elapsed, right, errors = at_once(worker, inputs, args.chunk)
            peak = status_bytes(pid, "VmHWM")
            above = peak - rest
            print(f"  {clients:2d} client(s) at once  {elapsed:7.2f} s   every stream right: {all(right)}   "
                  f"worker peak RSS {peak / 2**20:6.0f} MiB ({above / 2**20:.0f} MiB above rest, "
                  f"{above / BUDGET:.2f} x the budget of {BUDGET >> 20} MiB)   [{load()}]")
            for e in errors:
                print("     ", e)
        assert worker.proc.poll() is None, "the worker died"


if __name__ == "__main__":
    main()
