"""Chunks a peer holding the token may send, spelled to look like values but
holding lists the worker's reader keeps as 48-byte nodes (every list that does
not start with 16 numbers), each sent alone to a fresh worker started with
memory=256 MiB (a budget of 128 MiB). Each must be refused, or decoded with the
worker's peak resident memory at most the budget above what it held at rest.
(When such an item was priced at a tensor's rate, 18 bytes a number, the first
chunk below was taken and the worker rose by some 258 MiB.)

The frames are written by the `msgpack` package and sent by a `websockets`
client, as any peer would; a frame is known to be done with when the worker
closes the connection (refused), answers it (a chunk of no stream it knows),
or logs that it dropped it (no stream message).

Printed: per chunk its size, what happened to it, and the worker's peak RSS
(VmHWM, Linux /proc) above its rest, and that rise over the budget.

Usage: python bench/hostile_chunk_bench.py [--numbers 2800000]
"""

import argparse
import os
import time

from bench_build import require, require_vorn
from remote_common import LocalWorker, load, status_bytes

MEMORY = 256 * 2**20
BUDGET = MEMORY // 2
WAIT = 120.0  # seconds for a frame to be done with


def frames(n):
    """(name, value) pairs: the value of a ChunkData, as plain Python data."""
    ones = [1] * n
    short = [list(range(15)) for _ in range(n // 15)]
    return [
        ("tensor tag and small integers", ["Tensor", *ones]),
        ("bytes that start with a string", ["Bytes", ["x", *ones]]),
        ("tensor map holding such a list", ["Tensor", {"values": ["x", *ones], "shape": [3]}]),
        ("tensor values that start with a string", ["Tensor", [["x", *([0.5] * (n // 3))], [3]]]),
        ("tensor of lists shorter than 16", ["Tensor", short]),
        ("value index and numbers (packed, walked as nodes)", [0, *([5] * n)]),
        ("document one past a doubling", ["Json", ["x", *([1] * 174_760)]]),
    ]


def send_one(worker, payload):
    """Sends one binary frame and waits until the worker is done with it:
    what became of it."""
    from websockets.exceptions import ConnectionClosed
    from websockets.sync.client import connect

    err_path = os.path.join(worker.tmp, "worker.err")

    def dropped():
        with open(err_path, errors="replace") as f:
            return "Binary frame dropped" in f.read()

    url = f"ws://127.0.0.1:{worker.port}/ws?token={worker.token}"
    with connect(url, max_size=None, open_timeout=10) as ws:
        ws.send(payload)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                answer = ws.recv(timeout=0.5)
            except TimeoutError:
                if dropped():
                    return "decoded: no stream message"
                continue
            except ConnectionClosed as closed:
                reason = closed.rcvd.reason if closed.rcvd else ""
                return f"refused ({reason[:40]}...)"
            if isinstance(answer, bytes):
                return "decoded: answered"
        return "no answer within the wait"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--numbers", type=int, default=2_800_000)
    args = parser.parse_args()
    require("msgpack", "websockets")
    require_vorn()
    import msgpack

    print(f"hostile chunks of about {args.numbers:,} numbers, each to a fresh worker with "
          f"memory={MEMORY >> 20} MiB (budget {BUDGET >> 20} MiB)   [{load()}]")
    worst = 0.0
    for name, value in frames(args.numbers):
        payload = msgpack.packb(["ChunkData", "stream-1", 3, value], use_bin_type=True)
        with LocalWorker(worker_id="bench-hostile", memory=MEMORY) as worker:
            pid = worker.proc.pid
            rest = status_bytes(pid, "VmRSS")
            outcome = send_one(worker, payload)
            peak = status_bytes(pid, "VmHWM")
            alive = worker.proc.poll() is None
        rise = peak - rest
        worst = max(worst, rise / BUDGET)
        print(f"  {name:50s} {len(payload) / 2**20:5.2f} MiB  {outcome:50s} "
              f"peak {rise / 2**20:6.1f} MiB above rest = {rise / BUDGET:4.2f} x budget"
              f"{'' if alive else '   THE WORKER DIED'}")
    print(f"  worst rise over the budget: {worst:.2f} x (must be at most 1)")


if __name__ == "__main__":
    main()
