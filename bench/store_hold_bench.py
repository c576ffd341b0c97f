"""Sixteen clients at once, each forwarding a distinct 750,000 x 2 input (an
upload of about 27 MB), through a worker whose TMPDIR is a 400 MB tmpfs,
against the same calls through a worker on a large disk, in one run. Goal:
every call on the small disk right, in at most 1.2x the time of the calls on
the large one.

On the small disk about thirteen inputs fit at once. The plans run one at a
time, each holding its input from the moment the worker accepts it, so the
store refuses the last uploads for now (507 with a Retry-After) instead of
removing what a waiting plan needs; their clients send them again as told,
and they are stored as the earlier plans end. The filter answers the row
count, so nothing large comes back.

Each round starts the sixteen calls together on one worker, then on the
other, in a shuffled order; the figure is the median round's wall time of
each (the load average is printed beside), with the count of right calls.
Mounting the tmpfs needs root (or CAP_SYS_ADMIN).

Usage: python bench/store_hold_bench.py [--rounds 3] [--clients 16] [--disk-mb 400]
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# vorn (and numpy) are imported inside functions: a filter's module that
# holds a site-packages module is sent with it as a requirement, and the
# worker then prepares a virtual environment for the plan.
from bench_build import require, require_vorn
from plain_filters import RowCount
from remote_common import LocalWorker, load, ms

ROWS = 750_000


class SmallDisk:
    """A tmpfs of `size` bytes mounted at a new directory while in use."""

    def __init__(self, size):
        self.size = size
        self.path = tempfile.mkdtemp(prefix="vorn-bench-small-")

    def __enter__(self):
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={self.size},mode=0700", "tmpfs", self.path],
                              capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            os.rmdir(self.path)
            sys.exit(f"cannot mount a tmpfs (this needs root): {done.stderr.strip()}")
        return self

    def __exit__(self, *exc):
        subprocess.run(["umount", "-l", self.path], capture_output=True, timeout=60)
        os.rmdir(self.path)


def graph_on(worker):
    import vorn

    g = vorn.Graph()
    g.node("rows", RowCount())
    g.add_worker(worker.address, token=worker.token)
    g.fit([[0.0, 0.0]])
    return g


def round_of_calls(graphs, inputs):
    """Every graph forwards its input at once; the wall time until all are
    done, and how many answered right."""
    answers = [None] * len(graphs)

    def call(i):
        try:
            answers[i] = graphs[i].forward(inputs[i])
        except Exception as e:  # noqa: BLE001 - a failed call is counted, and its text shown
            answers[i] = e

    threads = [threading.Thread(target=call, args=(i,)) for i in range(len(graphs))]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.perf_counter() - start
    failures = [a for a in answers if not isinstance(a, list) or a != [float(ROWS)]]
    for f in failures[:3]:
        print(f"      a call failed: {f}", file=sys.stderr)
    return took, len(graphs) - len(failures)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--disk-mb", type=int, default=400, help="the small disk's size, in MB (10^6 bytes)")
    args = parser.parse_args()
    require_vorn()
    require("numpy")
    import numpy as np

    rng = np.random.default_rng(11)
    print(f"{args.clients} clients at once, each forwarding a distinct {ROWS:,} x 2 input (an upload of about "
          f"27 MB); median of {args.rounds} rounds each; small disk: a tmpfs of {args.disk_mb} MB")
    with SmallDisk(args.disk_mb * 1_000_000) as small, \
            LocalWorker(worker_id="hold-small", tmp=small.path) as on_small, \
            LocalWorker(worker_id="hold-large") as on_large:
        workers = {"small disk": on_small, "large disk": on_large}
        graphs = {name: [graph_on(w) for _ in range(args.clients)] for name, w in workers.items()}
        times = {name: [] for name in workers}
        right = {name: 0 for name in workers}
        order = list(workers)
        for r in range(args.rounds):
            random.shuffle(order)
            for name in order:
                inputs = [rng.random((ROWS, 2)) for _ in range(args.clients)]
                took, ok = round_of_calls(graphs[name], inputs)
                times[name].append(took)
                right[name] += ok
                print(f"   round {r + 1} {name:11} {ms(took)}   {ok}/{args.clients} right", flush=True)
        figure_load = load()
        # That the small disk was reached: the worker's refusals for now.
        with open(os.path.join(on_small.tmp, "worker.err"), errors="replace") as err:
            refusals = sum("Upload refused: no room on the worker's disk" in line for line in err)

    small_t = statistics.median(times["small disk"])
    large_t = statistics.median(times["large disk"])
    calls = args.rounds * args.clients
    print(f"   {'large disk':24} {ms(large_t)}   {right['large disk']}/{calls} right")
    print(f"   {'small disk':24} {ms(small_t)}   {right['small disk']}/{calls} right   [{figure_load}]   "
          f"small / large {small_t / large_t:7.2f}x   (goal: every call right, <= 1.2)")
    print(f"   uploads the small disk's worker refused for now (each sent again): {refusals}")


if __name__ == "__main__":
    main()
