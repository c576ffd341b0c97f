"""The worker server against its peers, ratios from one run.

1. Upload then download of a tensor of 1,000,000 floats over loopback
   (bench/server_transfer_bench, JSON and MessagePack bodies) against the codec
   doing in-process what the two legs do. Goal: within 1.5x.
2. WebSocket Ping/Pong round trips: the serving program against an echo server
   written with Python `websockets` (asyncio), both driven by the same Python
   `websockets` client. Goal: at least 2x faster.

Usage: python bench/worker_server_bench.py [build-dir]
(default: build/bench, configured and brought up to date by bench_build.py)
"""

import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

from bench_build import program, require

require("websockets")
from websockets.sync.client import connect  # noqa: E402

ROUND_TRIPS = 3000

ECHO_SERVER = r"""
import asyncio, sys
from websockets.asyncio.server import serve

async def echo(ws):
    async for message in ws:
        await ws.send('{"type":"Pong"}')

async def main():
    async with serve(echo, "127.0.0.1", 0, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        await asyncio.Future()

asyncio.run(main())
"""


def started(cmd: list[str]) -> tuple[subprocess.Popen, int]:
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line: list[bytes] = []
    t = threading.Thread(target=lambda: line.append(proc.stdout.readline()), daemon=True)
    t.start()
    t.join(10)
    if not line or not line[0].strip():
        proc.kill()
        sys.exit(f"{cmd[0]} did not print its port")
    return proc, int(line[0])


def ping_rate(port: int) -> float:
    """Round trips per second of one client sending Ping and waiting for the reply."""
    with connect(f"ws://127.0.0.1:{port}/ws", max_size=None, open_timeout=10) as ws:
        for _ in range(200):
            ws.send('{"type":"Ping"}')
            ws.recv(timeout=10)
        start = time.perf_counter()
        for _ in range(ROUND_TRIPS):
            ws.send('{"type":"Ping"}')
            if ws.recv(timeout=10) != '{"type":"Pong"}':
                sys.exit("unexpected reply")
        return ROUND_TRIPS / (time.perf_counter() - start)


def transfer(build: Path | None) -> None:
    binary = build / "bench" / "server_transfer_bench" if build else program("server_transfer_bench")
    if not binary.exists():
        print(f"{binary} not built (configure with -DVORN_BUILD_BENCH=ON); skipping transfers")
        return
    # Interleaved repetitions, the best of each: the machine may be shared.
    out = subprocess.run([str(binary), "--benchmark_format=json", "--benchmark_min_time=1",
                          "--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"],
                         capture_output=True, check=True, text=True).stdout
    times: dict[str, float] = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type", "iteration") == "iteration":
            name = b.get("run_name", b["name"])
            times[name] = min(times.get(name, float("inf")), b["real_time"])
    load = "load {:.1f} {:.1f} {:.1f}".format(*os.getloadavg())
    print(f"upload + download of 1,000,000 floats (ms, real time, best of 5 runs)   [{load}]")
    for arg, form in (("0", "JSON body"), ("1", "MessagePack body")):
        served = times[f"BM_WorkerUploadDownload/{arg}/real_time"]
        codec = times[f"BM_CodecTwoLegs/{arg}/real_time"]
        print(f"  {form:17} worker {served:8.1f}   codec alone {codec:8.1f}   ratio {served / codec:4.2f}x (goal <= 1.5)")


def pings(build: Path | None) -> None:
    tool = build / "tools" / "vorn_worker_serve" if build else program("vorn_worker_serve")
    if not tool.exists():
        print(f"{tool} not built; skipping pings")
        return
    ours, our_port = started([str(tool), "--port", "0"])
    theirs, their_port = started([sys.executable, "-c", ECHO_SERVER])
    try:
        # Alternate to even out drift on a shared machine; keep the best of each.
        our_rate = their_rate = 0.0
        for _ in range(7):
            our_rate = max(our_rate, ping_rate(our_port))
            their_rate = max(their_rate, ping_rate(their_port))
    finally:
        for p in (ours, theirs):
            p.kill()
            p.wait(10)
    print(f"Ping/Pong round trips, same Python websockets client ({ROUND_TRIPS} each)")
    print(f"  worker {our_rate:8.0f}/s   Python websockets echo {their_rate:8.0f}/s   "
          f"ratio {our_rate / their_rate:4.2f}x faster (goal >= 2)")


def main() -> None:
    build = Path(sys.argv[1]) if len(sys.argv) > 1 else None
    transfer(build)
    pings(build)


if __name__ == "__main__":
    main()
