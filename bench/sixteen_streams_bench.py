"""Sixteen clients, each in a process of its own, stream at once into a worker
whose budget cannot take all their chunks together: each streams 1,000,000 x
2 floats (a numpy array) in chunks of 200,000 rows through an identity filter
into a worker started with memory=256 MiB (a budget of 128 MiB). Every stream
must come back equal to its input, and the worker's peak must stay within its
budget above its rest (goal: at most 1.0x): what the budget does not count
(memory the allocator keeps after a block is freed, a connection's buffers)
must be small beside it. (When a chunk's copies of 3 MB stayed in the arena
of each thread that had made them, the peak rose 224-239 MiB above rest,
1.75-1.87x the budget; with them given back but each announced chunk's line
made again at its turn, 0.98-1.05x.)

Printed: the wall time from the moment every client is ready (connected and
fitted) until the last stream is back, whether every stream came back right,
and the worker's peak resident memory (its VmHWM, Linux /proc, reset just
before the streams) against what it held at rest before them, as a share of
the budget. The filters run in the worker's children, which are not counted.

Usage: python bench/sixteen_streams_bench.py [--clients 16] [--rows 1000000] [--chunk 200000]
           [--memory-mib 256] [--rounds 1] [--env NAME=VALUE ...]
(--env adds a variable to the worker's environment, MALLOC_ARENA_MAX=2 say.)
"""

import argparse
import os
import select
import subprocess
import sys
import time

from bench_build import require, require_vorn
from remote_common import LocalWorker, child_env, load, status_bytes

HERE = os.path.dirname(os.path.abspath(__file__))
# Bounds a round's waits on its clients: only a hang passes it.
CLIENT_TIMEOUT = 600.0

# One client: makes its input from its seed, connects and fits, says "ready",
# waits for "go" on its stdin, streams, and says whether the stream came back
# equal to its input.
CLIENT = """
import sys
sys.path.insert(0, {here!r})
import numpy as np
import vorn
from plain_filters import Identity

x = np.random.default_rng({seed}).normal(size=({rows}, 2))
g = vorn.Graph()
g.node("identity", Identity())
g.add_worker({address!r}, token={token!r})
g.fit([0.0])
print("ready", flush=True)
sys.stdin.readline()
out = g.forward(x, stream=True, chunk_size={chunk})
print("right" if np.array_equal(np.asarray(out), x) else "wrong", flush=True)
"""


def reset_peak(pid):
    """Starts the process's VmHWM again from its present resident memory."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def start_clients(worker, clients, rows, chunk):
    procs = []
    for seed in range(clients):
        code = CLIENT.format(here=HERE, seed=seed, rows=rows, chunk=chunk, address=worker.address,
                             token=worker.token)
        procs.append(subprocess.Popen([sys.executable, "-c", code], env=child_env(), stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    return procs


def ready_line(proc, deadline):
    """The client's first line, or '' when it ends or says nothing in time."""
    left = max(0.0, deadline - time.monotonic())
    if not select.select([proc.stdout], [], [], left)[0]:
        return ""
    return proc.stdout.readline().strip()


def run_round(worker, args):
    deadline = time.monotonic() + CLIENT_TIMEOUT
    procs = start_clients(worker, args.clients, args.rows, args.chunk)
    try:
        errors = []
        for i, p in enumerate(procs):
            line = ready_line(p, deadline)
            if line != "ready":
                errors.append(f"client {i} not ready: {line!r}")
        if errors:
            return None, False, errors, 0
        ready = status_bytes(worker.proc.pid, "VmRSS")
        reset_peak(worker.proc.pid)
        start = time.perf_counter()
        for p in procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        answers = []
        for p in procs:
            out, err = p.communicate(timeout=max(0.0, deadline - time.monotonic()))
            answers.append((out.strip(), err))
        elapsed = time.perf_counter() - start
        for i, (a, err) in enumerate(answers):
            if a != "right":
                errors.append(f"client {i}: {a!r} {err[-2000:]}")
        return elapsed, all(a == "right" for a, _ in answers), errors, ready
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=30)
            for f in (p.stdin, p.stdout, p.stderr):
                if not f.closed:
                    f.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--chunk", type=int, default=200_000)
    parser.add_argument("--memory-mib", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE")
    args = parser.parse_args()
    require("numpy")
    require_vorn()
    memory = args.memory_mib * 2**20
    # Messages and what decoding them builds share half the worker's memory.
    budget = memory // 2
    env = dict(item.split("=", 1) for item in args.env)

    with LocalWorker(worker_id="bench-sixteen-streams", memory=memory, env=env) as worker:
        pid = worker.proc.pid
        # A first small round starts the worker's fork server and children.
        small = argparse.Namespace(clients=1, rows=1000, chunk=500)
        _, right, errors, _ = run_round(worker, small)
        assert right, errors
        rest = status_bytes(pid, "VmRSS")
        extra = f" {' '.join(args.env)}" if args.env else ""
        print(f"{args.clients} client processes, each streaming {args.rows:,} x 2 floats in chunks of "
              f"{args.chunk:,} rows, into a worker with memory={args.memory_mib} MiB{extra} "
              f"(at rest {rest / 2**20:.0f} MiB)")
        for _ in range(args.rounds):
            elapsed, right, errors, ready = run_round(worker, args)
            peak = status_bytes(pid, "VmHWM")
            above = peak - rest
            print(f"  {elapsed:7.2f} s   every stream right: {right}   worker peak RSS {peak / 2**20:6.0f} MiB "
                  f"({above / 2**20:.0f} MiB above rest, {above / budget:.2f} x the budget of {budget >> 20} MiB; "
                  f"{(ready - rest) / 2**20:.0f} MiB above rest with the clients connected, before they stream)"
                  f"   [{load()}]", flush=True)
            for e in errors:
                print("     ", e)
        assert worker.proc.poll() is None, "the worker died"


if __name__ == "__main__":
    main()
