"""The worker's memory while its filter library fills: fits of distinct nodes
whose fitted states are 1 MiB each, through one served worker, its resident
memory (VmRSS, from /proc/<pid>/status) read after every hundred. The library
keeps at most 1 GiB of filters and states; the runner's cache of fitted states
counts against the same bound.
Goal: the worker grows at most 1.2 GiB over its resident memory after the
first fit.

Usage: python bench/worker_library_bench.py [fits]   (default 2000)
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_build import require_vorn  # noqa: E402
from plain_filters import BigState  # noqa: E402
from remote_common import LocalWorker, load  # noqa: E402

FITS = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
STATE_BYTES = 1 << 20
EVERY = 100
GIB = 1 << 30


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"VmRSS not in /proc/{pid}/status")


def main():
    require_vorn()
    import vorn

    with LocalWorker() as worker:
        pid = worker.proc.pid
        first = None
        most = 0
        start = time.monotonic()
        for i in range(FITS):
            g = vorn.Graph()
            g.node(f"n{i}", BigState(STATE_BYTES))
            g.add_worker(worker.address, token=worker.token)
            g.fit([1.0])
            rss = rss_bytes(pid)
            if first is None:
                first = rss
            most = max(most, rss)
            if (i + 1) % EVERY == 0:
                print(f"{i + 1:6d} fits: resident {rss / GIB:6.3f} GiB, grown {(rss - first) / GIB:6.3f} GiB"
                      f"   ({time.monotonic() - start:5.0f} s, {load()})", flush=True)
        print(f"\n{FITS} fits of {STATE_BYTES:,}-byte states: resident after the first {first / GIB:.3f} GiB, "
              f"at most {most / GIB:.3f} GiB, grown at most {(most - first) / GIB:.3f} GiB (goal <= 1.2)")


if __name__ == "__main__":
    main()
