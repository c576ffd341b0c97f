"""What the worker holds at rest after uploads: the values its store keeps
decoded for the plans that name them go at their minute, with nothing stored
after them, and the worker's resident memory comes back near a fresh one's.

A worker (the serving program vorn_worker_serve on 127.0.0.1, port 0, with a
memory budget of 128 MiB) takes twenty uploads of a million integers each (a
JSON list, some 7 MB of text), one after another, and then nothing more. Its
resident memory (VmRSS, Linux /proc) is read fresh, right after the uploads,
and once the values' minute has passed; the goal is at most 1.5x fresh.

The machine is shared: the figures are of one run, with the load average
beside them.

Usage: python bench/kept_values_bench.py [vorn_worker_serve]
(default: built from this checkout in build/bench by bench_build.py)
"""

import http.client
import os
import subprocess
import sys
import time
from pathlib import Path

from bench_build import program

SERVE = Path(sys.argv[1]) if len(sys.argv) > 1 else None
BUDGET = 128 << 20
UPLOADS = 20
INTEGERS = 1_000_000
# The values' minute, and a few seconds for the timer and the release.
REST_WAIT = 65


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


def upload(port, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    conn.request("POST", "/upload", body=body, headers={"Content-Type": "application/json"})
    answer = conn.getresponse()
    answer.read()
    conn.close()
    if answer.status != 200:
        sys.exit(f"upload answered {answer.status}")


def mib(n):
    return f"{n / (1 << 20):6.1f} MiB"


def main():
    serve = SERVE or program("vorn_worker_serve")
    proc = subprocess.Popen([str(serve), "--port", "0", "--memory-budget-bytes", str(BUDGET)],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        time.sleep(1)
        fresh = rss(proc.pid)
        for i in range(UPLOADS):
            integers = ",".join(map(str, range(i * INTEGERS, (i + 1) * INTEGERS)))
            upload(port, ('{"type":"Json","data":[' + integers + "]}").encode())
        after = rss(proc.pid)
        time.sleep(REST_WAIT)
        rest = rss(proc.pid)
    finally:
        proc.kill()
        proc.wait()
    print(f"load average {os.getloadavg()[0]:.1f}")
    print(f"fresh worker                        {mib(fresh)}")
    print(f"right after {UPLOADS} uploads              {mib(after)}   {after / fresh:4.2f}x fresh")
    print(f"{REST_WAIT} s later, nothing stored since  {mib(rest)}   {rest / fresh:4.2f}x fresh   (goal <= 1.5x)")


if __name__ == "__main__":
    main()
