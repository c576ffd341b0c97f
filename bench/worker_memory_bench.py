"""The served worker's memory:

1. Idle after large plans: twenty remote forwards of 1,000,000 new floats
   each through a fitted identity graph, the proportional set size (PSS,
   /proc/<pid>/smaps_rollup) of the worker and every process under it (fork
   servers, templates, spare children: pages they share are counted once in
   all) a second after the first forward and a second after the twentieth
   (idle), and the worker's own resident memory (VmRSS) beside it.
   Goal: after twenty <= 1.5x after one.
2. Peak during one forward of 10,000,000 floats (80 MB as doubles) on a fresh
   worker (its own process, VmHWM), against the data's bytes (and, beside it, the peak less the
   resident memory just before). Goal: <= 6x.

The load average is printed beside every figure.
Usage: python bench/worker_memory_bench.py [values for part 2]
"""

import os
import random
import sys
import time

# vorn is imported inside functions: a filter's module holding a
# site-packages module is sent with it as a requirement, and the worker would
# prepare an environment for the plan.
from bench_build import require_vorn
from plain_filters import Identity
from remote_common import LocalWorker, load

SMALL = 1_000_000
ROUNDS = 20
BIG = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
SETTLE = 1.0


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/{pid}/status")


def tree(pid):
    """`pid` and every process under it."""
    pids, todo = [], [pid]
    while todo:
        p = todo.pop()
        pids.append(p)
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return pids


def tree_pss_kb(pid):
    """The PSS of `pid` and its descendants, in kB."""
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass  # ended meanwhile
    return total


def mb(kb):
    return f"{kb / 1024:8.1f} MB"


def graph(worker):
    import vorn

    g = vorn.Graph()
    g.node("f", Identity())
    g.add_worker(worker.address, token=worker.token)
    g.fit([0.0])
    return g


def data(n, seed):
    rng = random.Random(seed)
    return [rng.random() for _ in range(n)]


def idle_after_rounds():
    with LocalWorker() as worker:
        pid = worker.proc.pid
        g = graph(worker)
        start, start_rss = tree_pss_kb(pid), status_kb(pid, "VmRSS")
        after, after_rss = [], []
        for i in range(ROUNDS):
            x = data(SMALL, i)
            if g.forward(x) != x:
                raise RuntimeError("remote forward differs from its input")
            if i in (0, ROUNDS - 1):
                time.sleep(SETTLE)
                after.append(tree_pss_kb(pid))
                after_rss.append(status_kb(pid, "VmRSS"))
        print(f"1. worker memory (PSS of the worker and its processes; its own RSS), "
              f"{ROUNDS} forwards of {SMALL:,} new floats")
        print(f"   before the first:   {mb(start)}   ({mb(start_rss).strip()})")
        print(f"   idle after one:     {mb(after[0])}   ({mb(after_rss[0]).strip()})")
        print(f"   idle after {ROUNDS}:      {mb(after[1])}   ({mb(after_rss[1]).strip()})   {load()}")
        print(f"   after {ROUNDS} / after one: {after[1] / after[0]:6.2f}   (goal <= 1.5)")


def peak_of_one_big():
    x = data(BIG, 7)
    with LocalWorker() as worker:
        pid = worker.proc.pid
        g = graph(worker)
        before = status_kb(pid, "VmRSS")
        peak_before = status_kb(pid, "VmHWM")
        if g.forward(x) != x:
            raise RuntimeError("remote forward differs from its input")
        peak = status_kb(pid, "VmHWM")
        time.sleep(SETTLE)
        idle = status_kb(pid, "VmRSS")
    data_kb = BIG * 8 / 1024
    print(f"\n2. worker peak during one forward of {BIG:,} floats ({mb(data_kb).strip()} as doubles)")
    print(f"   resident before:    {mb(before)}   (peak so far {mb(peak_before).strip()})")
    print(f"   peak during:        {mb(peak)}")
    print(f"   idle after:         {mb(idle)}   {load()}")
    print(f"   peak / data bytes:            {peak / data_kb:6.2f}   (goal <= 6)")
    print(f"   (peak - before) / data bytes: {(peak - before) / data_kb:6.2f}")


def main():
    require_vorn()
    idle_after_rounds()
    peak_of_one_big()


if __name__ == "__main__":
    main()
