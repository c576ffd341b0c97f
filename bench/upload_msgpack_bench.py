"""Upload of a million small integers as MessagePack against the same value
as JSON text, to one served worker in one run.

Any MessagePack library writes a Json value of integers as
msgpack.packb(["Json", [...]]): one byte a small integer, a third of its
JSON text. Decoding and storing it should cost about what the JSON text
costs, not more (goal: MessagePack <= 2x JSON). Two lists of 1,000,000:

  zeros      [0] * N            positive fixints (1 byte each)
  counting   list(range(N))     fixints, then uint 8, 16 and 32 forms

Each body is posted to "/upload" of the serving program vorn_worker_serve
(127.0.0.1, port 0, a temporary directory of its own) with http.client;
the time is from the request to the whole answer (the worker decodes the
body, encodes the stored text and writes it). Both forms of a list are
timed in turn, best of REPEATS each: the machine is shared.

Usage: python bench/upload_msgpack_bench.py [build-dir]
(default build: build/bench, configured and brought up to date by bench_build.py)
"""

import http.client
import json
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from bench_build import program, require

require("msgpack")
import msgpack  # noqa: E402

N = 1_000_000
REPEATS = 5
START_TIMEOUT = 30
HTTP_TIMEOUT = 600
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else None


class ServedWorker:
    """vorn_worker_serve on 127.0.0.1; it prints the port it bound."""

    def __init__(self, tool: Path):
        self.tmp = tempfile.TemporaryDirectory(prefix="vorn-upload-msgpack-")
        args = [str(tool), "--port", "0", "--temp-root", self.tmp.name, "--work-root", self.tmp.name + "/work"]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line: list[bytes] = []
        reader = threading.Thread(target=lambda: line.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(START_TIMEOUT)
        if not line or not line[0].strip():
            self.close()
            sys.exit(f"{tool} did not print its port")
        self.port = int(line[0])

    def upload(self, body: bytes) -> float:
        """Seconds from the request to the whole answer."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=HTTP_TIMEOUT)
        try:
            start = time.perf_counter()
            conn.request("POST", "/upload", body=body, headers={"Content-Type": "application/octet-stream"})
            answer = conn.getresponse()
            answer.read()
            took = time.perf_counter() - start
        finally:
            conn.close()
        if answer.status != 200:
            raise RuntimeError(f"upload answered {answer.status}")
        return took

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(30)
        self.tmp.cleanup()


def main() -> None:
    tool = BUILD / "tools" / "vorn_worker_serve" if BUILD else program("vorn_worker_serve")
    lists = {"zeros": [0] * N, "counting": list(range(N))}
    worker = ServedWorker(tool)
    try:
        print(f"Uploads of {N:,} integers as a Json value, best of {REPEATS} each\n")
        print(f"{'list':10s} {'MessagePack':>22s} {'JSON text':>22s} {'MessagePack / JSON':>20s}")
        for name, values in lists.items():
            packed = msgpack.packb(["Json", values])
            text = json.dumps(["Json", values], separators=(",", ":")).encode()
            best = {"msgpack": float("inf"), "json": float("inf")}
            worker.upload(packed)
            worker.upload(text)
            for _ in range(REPEATS):
                best["msgpack"] = min(best["msgpack"], worker.upload(packed))
                best["json"] = min(best["json"], worker.upload(text))
            ratio = best["msgpack"] / best["json"]
            print(f"{name:10s} {len(packed) / 1e6:6.1f} MB {best['msgpack'] * 1e3:9.1f} ms "
                  f"{len(text) / 1e6:6.1f} MB {best['json'] * 1e3:9.1f} ms {ratio:13.2f}x  (goal <= 2)", flush=True)
    finally:
        worker.close()


if __name__ == "__main__":
    main()
