"""What an upload costs the worker in memory: its peak resident memory above
what it held before, against the body's bytes, for four bodies of the same
size (default 50 MB):

  JSON floats           a tensor's JSON text of random floats (about 19 bytes each)
  JSON zeros            a tensor's JSON text of zeros (2 bytes each)
  MessagePack floats    the compact MessagePack form, float 64 each (9 bytes)
  MessagePack small ints  the same with positive fixints (1 byte each)

Each body goes to a fresh worker (the serving program vorn_worker_serve on
127.0.0.1, port 0) by one HTTP POST of "/upload"; its peak is the worker's
VmHWM less its VmRSS before the upload (Linux /proc). Two runs:

  1. with the default memory budget (half the machine's memory): every body
     is taken, and peak / body is what decoding and storing it costs;
  2. with a budget of 4x the body: a body whose decoding would pass it is
     answered 413 before it is decoded, and the peak stays under the budget.

The machine is shared: the figures are peaks of one run each, with the load
average beside them.

Usage: python bench/upload_memory_bench.py [MB] [build-dir]
(default build: build/bench, configured and brought up to date by bench_build.py)
"""

import http.client
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from bench_build import program, require

require("msgpack")
import msgpack  # noqa: E402

MB = int(sys.argv[1]) if len(sys.argv) > 1 else 50
BUILD = Path(sys.argv[2]) if len(sys.argv) > 2 else None
HTTP_TIMEOUT = 600


def tensor_json(values) -> bytes:
    return json.dumps({"type": "Tensor", "data": {"values": values, "shape": [len(values)]}}).encode()


def bodies(size: int):
    rnd = random.Random(1)
    n = size // 19
    yield "JSON floats", tensor_json([rnd.random() for _ in range(n)])
    n = size // 2
    yield "JSON zeros", b'{"type":"Tensor","data":{"values":[' + b",".join([b"0"] * n) + \
        b'],"shape":[' + str(n).encode() + b"]}}"
    n = size // 9
    yield "MessagePack floats", msgpack.packb(["Tensor", [[rnd.random() for _ in range(n)], [n]]])
    n = size // 100 * 100
    yield "MessagePack small ints", b"\x92\xa6Tensor\x92\xdd" + struct.pack(">I", n) + bytes(range(100)) * (n // 100) \
        + b"\x91\xce" + struct.pack(">I", n)


def status_bytes(pid: int, field: str) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} for {pid}")


class Worker:
    def __init__(self, tool: Path, budget: int | None):
        self.tmp = tempfile.TemporaryDirectory(prefix="vorn-upload-memory-")
        args = [str(tool), "--port", "0", "--temp-root", self.tmp.name, "--work-root", self.tmp.name + "/work"]
        if budget is not None:
            args += ["--memory-budget-bytes", str(budget)]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line: list[bytes] = []
        reader = threading.Thread(target=lambda: line.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(30)
        if not line or not line[0].strip():
            self.close()
            sys.exit(f"{tool} did not print its port")
        self.port = int(line[0])

    def upload(self, body: bytes) -> int:
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=HTTP_TIMEOUT)
        try:
            conn.request("POST", "/upload", body=body)
            answer = conn.getresponse()
            answer.read()
            return answer.status
        finally:
            conn.close()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(30)
        self.tmp.cleanup()


def run(tool: Path, cases, budget_of) -> None:
    print(f"{'body':24s} {'MB':>7s} {'budget MB':>10s} {'answer':>6s} {'peak / body':>12s}  load")
    for name, body in cases:
        budget = budget_of(len(body))
        w = Worker(tool, budget)
        try:
            time.sleep(0.2)
            before = status_bytes(w.proc.pid, "VmRSS")
            status = w.upload(body)
            peak = status_bytes(w.proc.pid, "VmHWM") - before
        finally:
            w.close()
        shown = "half RAM" if budget is None else f"{budget / 1e6:.0f}"
        load = "{:.1f}".format(os.getloadavg()[0])
        print(f"{name:24s} {len(body) / 1e6:7.1f} {shown:>10s} {status:6d} {peak / len(body):12.2f}  {load}",
              flush=True)


def main() -> None:
    if not Path("/proc/self/status").exists():
        sys.exit("reads the worker's memory from /proc: Linux only")
    tool = BUILD / "tools" / "vorn_worker_serve" if BUILD else program("vorn_worker_serve")
    cases = list(bodies(MB * 1000 * 1000))
    print(f"Uploads of about {MB} MB; peak resident memory above the worker's before the upload.\n")
    print("1. Default budget (half the machine's memory): what each body costs.")
    run(tool, cases, lambda size: None)
    print("\n2. A budget of 4x the body: refused (413) before decoding when it would pass it.")
    run(tool, cases, lambda size: 4 * size)


if __name__ == "__main__":
    main()
