"""A program that runs a worker on a thread of its own process (a notebook, a
service that also computes) must allocate as fast after `serve()` has started
as before: the worker's allocator choices are its own. The program here times
`np.ones(262144)` (2 MiB, a block the system's allocator serves from its
arenas once it has seen one freed) many times, and counts the minor page
faults of those runs, three times in one process: before `serve()`, once a
worker serves on a thread of it, and after a stream of 1,000,000 x 2 floats
(chunks of 200,000 rows) has gone through that worker from the same process.

Goal: the median after `serve()` at most 1.5x the median before. (While
`serve()` fixed the whole process's mapping threshold at 256 KiB, every run
mapped its block afresh and faulted in its 512 pages: 24.8x here, 0 faults a
run became 513; with the worker's own blocks mapped by its own allocator,
1.01x and none.)

Printed: each phase's median and best time a run, its minor faults a run,
and the ratios against the phase before `serve()`. The measured program runs
in a child process of its own, which ends itself when done (the worker has no
stop but the process's end).

Usage: python bench/embedding_alloc_bench.py [--runs 2000] [--rounds 3]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

from bench_build import require, require_vorn
from remote_common import child_env, load

HERE = os.path.dirname(os.path.abspath(__file__))

# The measured program: prints one JSON line of its phases, then ends at once
# (its worker's thread never returns).
PROGRAM = """
import json, os, re, resource, statistics, sys, threading, time, urllib.request
sys.path.insert(0, {here!r})
import numpy as np
import vorn
from plain_filters import Identity

RUNS = {runs}
ROUNDS = {rounds}


def phase():
    times = []
    faults = 0
    for _ in range(ROUNDS):
        before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        for _ in range(RUNS):
            start = time.perf_counter()
            a = np.ones(262144)
            times.append(time.perf_counter() - start)
            del a
        faults += resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
    return {{"median": statistics.median(times), "best": min(times), "faults": faults / (RUNS * ROUNDS)}}


def serving_port(deadline):
    while time.monotonic() < deadline:
        with open("/proc/self/fd/2", errors="replace") as err:
            found = re.search(r"starting on port (\\d+)", err.read())
        if found:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{{found.group(1)}}/health", timeout=5) as r:
                    r.read()
                return int(found.group(1))
            except OSError:
                pass
        time.sleep(0.05)
    raise SystemExit("the worker never served")


phases = {{}}
phase()  # the first blocks of the allocator's arenas, and numpy's own start
phases["before serve()"] = phase()

token = "embedding-bench-token"
worker = vorn.Worker(port=0, token=token, memory=512 * 2**20)
threading.Thread(target=worker.serve, daemon=True).start()
port = serving_port(time.monotonic() + 60)
phases["serving"] = phase()

x = np.random.default_rng(0).normal(size=(1_000_000, 2))
g = vorn.Graph()
g.node("identity", Identity())
g.add_worker(f"ws://127.0.0.1:{{port}}", token=token)
g.fit([0.0])
out = g.forward(x, stream=True, chunk_size=200_000)
assert np.array_equal(np.asarray(out), x), "the stream came back wrong"
del out, x
phases["after a stream"] = phase()

sys.stdout.write(json.dumps(phases) + "\\n")
sys.stdout.flush()
os._exit(0)
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    require("numpy")
    require_vorn()
    code = PROGRAM.format(here=HERE, runs=args.runs, rounds=args.rounds)
    # The worker logs on the program's standard error: a file, where the
    # program reads the port it bound.
    with tempfile.TemporaryDirectory(prefix="vorn-embed-") as tmp:
        err_path = os.path.join(tmp, "err")
        with open(err_path, "wb") as err:
            done = subprocess.run([sys.executable, "-c", code], env=dict(child_env(), TMPDIR=tmp),
                                  stdout=subprocess.PIPE, stderr=err, text=True, timeout=900)
        with open(err_path, errors="replace") as err:
            err_text = err.read()
    if done.returncode != 0 or not done.stdout.strip():
        sys.exit(f"the measured program failed ({done.returncode}): {err_text[-2000:]}")
    phases = json.loads(done.stdout.strip().splitlines()[-1])
    base = phases["before serve()"]
    print(f"np.ones(262144), {args.runs} runs x {args.rounds} rounds a phase, in one process   [{load()}]")
    for name, p in phases.items():
        print(f"  {name:15s} median {p['median'] * 1e6:8.1f} us  best {p['best'] * 1e6:8.1f} us  "
              f"{p['faults']:8.1f} minor faults a run   "
              f"{p['median'] / base['median']:5.2f}x the time before serve()")


if __name__ == "__main__":
    main()
