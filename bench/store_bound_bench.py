"""A forward with a 27 MB upload, through a worker of this checkout (whose
store checks its disk bound at every write) against a peer worker built from
another commit (say main before the bound), both running at once, the
client always this checkout's. Goal: this checkout <= 1.05x the peer.

Each call sends a distinct array of 750,000 x 2 random floats (the issue's
1.5M-float input; about 30 MB as compact JSON), so every upload is a new
file in the worker's store; the
filter answers the row count, so nothing large comes back. Calls alternate
between the two workers, in a shuffled order each round; the median call of
each is compared (the load average is printed beside). The store is far
from its bound here: what is measured is the check that every upload pays.

The peer is a `vorn` package installed in a directory of its own, which its
worker finds first on PYTHONPATH, e.g. for main at 7168656:

    git -C <checkout> archive 7168656 | tar -x -C /tmp/peer-src
    (cd /tmp/peer-src && .venv/bin/python -m pip install --no-build-isolation \\
        --no-deps --target /tmp/peer-site .)

Usage: python bench/store_bound_bench.py --peer-site /tmp/peer-site [--peer-name main@7168656]
"""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import time

# vorn (and numpy) are imported inside functions: a filter's module that
# holds a site-packages module is sent with it as a requirement, and the
# worker then prepares a virtual environment for the plan.
from bench_build import require, require_vorn
from plain_filters import RowCount
from remote_common import LocalWorker, child_env, load, ms

ROWS = 750_000
WARMUP = 2
CALLS = 15


def vorn_location(env):
    """Where `import vorn` leads with these environment variables."""
    return subprocess.run([sys.executable, "-c", "import vorn; print(vorn.__file__)"], env=env, capture_output=True,
                          text=True, check=True, timeout=60).stdout.strip()


def graph_on(worker):
    import vorn

    g = vorn.Graph()
    g.node("rows", RowCount())
    g.add_worker(worker.address, token=worker.token)
    g.fit([[0.0, 0.0]])
    return g


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--peer-site", required=True, help="a directory holding the peer's vorn package")
    parser.add_argument("--peer-name", default="peer", help="what to call the peer in the figures")
    args = parser.parse_args()
    require_vorn()
    require("numpy")
    import numpy as np

    peer_env = {"PYTHONPATH": os.path.abspath(args.peer_site)}
    ours_at = vorn_location(child_env())
    peer_at = vorn_location(dict(child_env(), **peer_env))
    if ours_at == peer_at:
        sys.exit(f"the peer site {args.peer_site} does not hold a vorn package of its own")
    print(f"this checkout: {ours_at}\n{args.peer_name}: {peer_at}")

    rng = np.random.default_rng(7)
    sample = rng.random((ROWS, 2))
    size = len(json.dumps(sample.tolist(), separators=(",", ":")))
    print(f"one forward of {ROWS:,} x 2 floats (an upload of about {size / 1e6:.0f} MB), distinct each call; "
          f"median of {CALLS} calls each after {WARMUP}")

    with LocalWorker(worker_id="bound-ours") as ours, LocalWorker(worker_id="bound-peer", env=peer_env) as peer:
        graphs = {"ours": graph_on(ours), "peer": graph_on(peer)}
        times = {"ours": [], "peer": []}
        order = ["ours", "peer"]
        for i in range(WARMUP + CALLS):
            random.shuffle(order)
            for name in order:
                x = rng.random((ROWS, 2))
                start = time.perf_counter()
                out = graphs[name].forward(x)
                took = time.perf_counter() - start
                assert out == [float(ROWS)], out
                if i >= WARMUP:
                    times[name].append(took)
        figure_load = load()

    ours_t = statistics.median(times["ours"])
    peer_t = statistics.median(times["peer"])
    print(f"   {args.peer_name:24} {ms(peer_t)}")
    print(f"   {'this checkout':24} {ms(ours_t)}   [{figure_load}]   "
          f"this / {args.peer_name} {ours_t / peer_t:7.2f}x   (goal <= 1.05)")


if __name__ == "__main__":
    main()
