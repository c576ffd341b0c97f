"""Paths a peer holding the token may take past the worker's memory budget,
each case on a fresh worker started with memory=256 MiB (a budget of
128 MiB; uploads and messages up to 64 MiB):

  a  two uploads at once to "/upload", each a 60 MiB body holding one number
     of some 60 M digits ("0.000...1", a value too small for a double: once
     its reader copied the number's whole text to convert it);
  b  forty WebSocket connections, each sending a stream message that cannot
     be read (a tensor with a negative dimension) but names a stream of a
     4 MiB id, and reading nothing (once every answer quoted the whole id,
     held outside the budget);
  c  two connections that send only the head of a 63 MiB binary frame and
     stall; then a client's ordinary forward through an identity filter
     (fitted before), whose wait is timed, up to 90 s (once it waited 60 s
     and was refused; goal: served within 45 s);
  d  twenty uploads of a million integers, one after the other; then the
     worker's resident memory (VmRSS) each second for up to 75 s against
     what it held before them, fresh but for one small upload (once it
     stayed at 122 MiB against 29 MiB while nothing else was stored; goal:
     back to at most 1.5x);
  e  one stream of chunks of 1,050,000 x 2 floats (and, for comparison,
     1,000,000 x 2) through an identity filter on a worker whose TMPDIR is a
     1 MiB tmpfs (mounted here: needs root; skipped with a note otherwise):
     passes, or is refused ("there is no room to set it aside") although
     the budget has room for its chunks.

Goals for each: the worker's peak resident memory (VmHWM, Linux /proc, reset
just before the case) at most the budget (128 MiB) above its rest, that is
<= 1.0x; and the case's own outcome as above. Frames are written on plain
sockets (a handshake and frame heads by hand, so a peer can stall mid-frame
and read nothing), stream messages by `msgpack`, uploads by http.client.

Printed per case: its outcome, times, and the peak above rest in MiB and
over the budget.

Usage: python bench/budget_paths_bench.py [a b c d e]   (no letter: every case)
"""

import argparse
import base64
import http.client
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

from bench_build import require, require_vorn
from plain_filters import Identity
from remote_common import LocalWorker, load, status_bytes

MIB = 2**20
MEMORY = 256 * MIB
BUDGET = MEMORY // 2
WAIT = 120.0  # seconds before a call or a send counts as never answered
CLIENT_CAP = 90.0  # the third client's wait in (c)
SAMPLE_SPAN = 75.0  # seconds of resting memory sampled in (d)


def reset_peak(pid):
    """Starts the process's VmHWM again from its present resident memory."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def bounded(fn, wait):
    """(value, error text, seconds) of `fn()` on a thread of its own; "no
    answer within N s" when it has not returned by then (the worker is
    killed at the case's end, which ends the call)."""
    box = {}

    def run():
        try:
            box["value"] = fn()
        except Exception as e:  # reported with the figures
            box["error"] = f"{type(e).__name__}: {e}"

    start = time.perf_counter()
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(wait)
    took = time.perf_counter() - start
    if thread.is_alive():
        return None, f"no answer within {wait:.0f} s", took
    return box.get("value"), box.get("error"), took


def reason(error):
    """An error's text without the words every refusal starts with."""
    for start in ("RuntimeError: ", "worker closed without result: ", "stream error: "):
        error = error.removeprefix(start)
    return error[:160]


def log_text(worker):
    with open(os.path.join(worker.tmp, "worker.err"), errors="replace") as f:
        return f.read()


class RawPeer:
    """A WebSocket client on a plain socket: its handshake, then frames whose
    bytes it writes as it likes; it reads nothing after the handshake."""

    def __init__(self, worker, timeout=30.0):
        self.sock = socket.create_connection(("127.0.0.1", worker.port), timeout=timeout)
        try:
            key = base64.b64encode(os.urandom(16)).decode()
            self.sock.sendall((f"GET /ws?token={worker.token} HTTP/1.1\r\nHost: 127.0.0.1:{worker.port}\r\n"
                               f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                               f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
            head = b""
            while b"\r\n\r\n" not in head:
                got = self.sock.recv(4096)
                if not got:
                    raise ConnectionError("the worker closed during the handshake")
                head += got
            if not head.startswith(b"HTTP/1.1 101"):
                raise ConnectionError(f"handshake refused: {head[:60]!r}")
        except BaseException:
            self.sock.close()
            raise

    @staticmethod
    def head(length, opcode=0x2):
        """A final frame's head announcing `length` bytes, masked with a key
        of zeros (so its payload goes as it is)."""
        if length < 126:
            size = bytes([0x80 | length])
        elif length < 2**16:
            size = bytes([0x80 | 126]) + struct.pack(">H", length)
        else:
            size = bytes([0x80 | 127]) + struct.pack(">Q", length)
        return bytes([0x80 | opcode]) + size + b"\0\0\0\0"

    def send_binary(self, payload):
        self.sock.sendall(self.head(len(payload)) + payload)

    def close(self):
        self.sock.close()


def upload(worker, body):
    """The worker's answer to one upload: its status and the start of its text."""
    conn = http.client.HTTPConnection("127.0.0.1", worker.port, timeout=WAIT)
    try:
        conn.request("POST", f"/upload?token={worker.token}", body=body)
        answer = conn.getresponse()
        text = answer.read()[:60].decode("utf-8", "replace")
        # A stored value's answer is its reference; a refusal's says why.
        return f"HTTP {answer.status}" if answer.status == 200 else f"HTTP {answer.status} {text}"
    except OSError as e:
        return f"{type(e).__name__}: {e}"[:80]
    finally:
        conn.close()


def case_a(worker):
    """Two uploads at once of one number of some 60 M digits each."""
    head, tail = b'{"type":"Json","data":0.', b"1}"
    body = head + b"0" * (60 * MIB - len(head) - len(tail)) + tail
    answers = [None, None]

    def send(i):
        answers[i] = upload(worker, body)

    threads = [threading.Thread(target=send, args=(i,), daemon=True) for i in range(2)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT)
    took = time.perf_counter() - start
    answers = [a or f"no answer within {WAIT:.0f} s" for a in answers]
    return f"two uploads of {len(body) / MIB:.0f} MiB answered in {took:.1f} s: " + "; ".join(a[:60] for a in answers)


def case_b(worker):
    """Forty connections, each an unreadable stream message naming a 4 MiB id."""
    import msgpack

    sid = "s" * (4 * MIB)
    payload = msgpack.packb(["ChunkData", sid, 0, ["Tensor", [[1.0, 2.0], [-1]]]], use_bin_type=True)
    peers, failures = [], []
    lock = threading.Lock()

    def one():
        try:
            peer = RawPeer(worker)
            with lock:
                peers.append(peer)
            peer.send_binary(payload)
        except OSError as e:
            with lock:
                failures.append(f"{type(e).__name__}: {e}"[:60])

    try:
        start = time.perf_counter()
        threads = [threading.Thread(target=one, daemon=True) for _ in range(40)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(WAIT)
        sent = time.perf_counter() - start
        # Each refusal is logged as its answer is made: wait for all forty.
        deadline = time.monotonic() + 60.0
        while time.monotonic() < deadline and log_text(worker).count(" refused, it cannot be read") < 40:
            time.sleep(0.2)
        answered = log_text(worker).count(" refused, it cannot be read")
        time.sleep(2.0)  # answers made and queued behind peers that read nothing
        return (f"40 messages of {len(payload) / MIB:.1f} MiB sent in {sent:.1f} s, {answered} refusals logged"
                f"{'; send failures: ' + str(failures[:3]) if failures else ''}")
    finally:
        for p in peers:
            p.close()


def case_c(worker):
    """Two stalled frame heads of 63 MiB; an ordinary client's waits."""
    import numpy as np
    import vorn

    g = vorn.Graph()
    g.node("identity", Identity())
    g.add_worker(worker.address, token=worker.token)
    _, error, _ = bounded(lambda: g.fit([1.0, 2.0]), WAIT)
    if error:
        return f"the client's fit failed before the stall: {error[:80]}"
    _, error, _ = bounded(lambda: g.forward([1.0, 2.0]), WAIT)
    if error:
        return f"the client's first forward failed before the stall: {error[:80]}"
    peers = []
    try:
        for _ in range(2):
            peer = RawPeer(worker)
            peers.append(peer)
            peer.sock.sendall(RawPeer.head(63 * MIB) + b"\x94")  # the head and the payload's first byte
        time.sleep(1.0)
        outcomes = []
        small = [3.0, 4.0, 5.0]
        rows = np.random.default_rng(2).normal(size=(1_000_000, 2))
        # A plan of a few bytes, and a stream of chunks of 200,000 x 2 floats
        # (3.2 MB each), which needs more room than two stalled heads leave.
        for what, call, expected in (
                ("forward of 3 floats", lambda: g.forward(small), small),
                ("stream of 1,000,000 x 2 in chunks of 200,000", lambda: g.forward(rows, stream=True,
                                                                                    chunk_size=200_000), rows)):
            out, error, took = bounded(call, CLIENT_CAP)
            if error:
                outcomes.append(f"{what}: failed after {took:.1f} s: {reason(error)}")
            else:
                right = np.array_equal(np.asarray(out), np.asarray(expected))
                outcomes.append(f"{what}: served after {took:.1f} s ({'right' if right else 'WRONG'})")
        return "the third client's (goal: served within 45 s) " + "\n      ".join(outcomes)
    finally:
        for p in peers:
            p.close()


def case_d(worker):
    """Twenty uploads of a million integers; then resting memory over time."""
    pid = worker.proc.pid
    # Fresh: a worker that has stored one small value (its store made).
    upload(worker, b'{"type":"Tensor","data":{"values":[1,2,3],"shape":[3]}}')
    time.sleep(0.5)
    fresh = status_bytes(pid, "VmRSS")
    n = 1_000_000
    statuses = []
    start = time.perf_counter()
    for i in range(20):
        values = ",".join(map(str, range(i * n, (i + 1) * n)))
        body = f'{{"type":"Tensor","data":{{"values":[{values}],"shape":[{n}]}}}}'.encode()
        statuses.append(upload(worker, body)[:40])
    took = time.perf_counter() - start
    samples = []
    begin = time.monotonic()
    while True:
        at = time.monotonic() - begin
        rss = status_bytes(pid, "VmRSS")
        samples.append((at, rss))
        if rss <= 1.5 * fresh or at >= SAMPLE_SPAN:
            break
        time.sleep(1.0)
    # The first sample at or after every 15 s, and the last.
    shown = sorted({next(s for s in samples if s[0] >= mark or s is samples[-1])
                    for mark in range(0, int(SAMPLE_SPAN) + 1, 15)})
    trail = ", ".join(f"{at:.0f} s {rss / MIB:.0f} MiB ({rss / fresh:.2f}x)" for at, rss in shown)
    at, rss = samples[-1]
    end = f"back to <= 1.5x at {at:.0f} s" if rss <= 1.5 * fresh else f"NOT back to <= 1.5x within {SAMPLE_SPAN:.0f} s"
    return (f"20 uploads ({', '.join(sorted(set(statuses)))}) in {took:.1f} s; fresh rest {fresh / MIB:.0f} MiB; "
            f"after: {trail}; {end}")


def stream_through(worker, rows, chunk):
    import numpy as np
    import vorn

    g = vorn.Graph()
    g.node("identity", Identity())
    g.add_worker(worker.address, token=worker.token)
    g.fit([0.0])
    x = np.random.default_rng(1).normal(size=(rows, 2))
    out = g.forward(x, stream=True, chunk_size=chunk)
    return bool(np.array_equal(np.asarray(out), x))


def case_e_streams(worker):
    parts = []
    for chunk in (1_050_000, 1_000_000):
        right, error, took = bounded(lambda c=chunk: stream_through(worker, 3 * c, c), WAIT)
        outcome = "passed" if right else ("WRONG" if error is None else f"failed: {reason(error)}")
        parts.append(f"chunks of {chunk:,} x 2: {outcome} ({took:.1f} s)")
    return "; ".join(parts)


def small_tmpdir():
    """A 1 MiB tmpfs mounted on a fresh directory, or None and why not."""
    if os.geteuid() != 0 or not shutil.which("mount"):
        return None, "skipped: mounting a tmpfs needs root"
    where = tempfile.mkdtemp(prefix="vorn-bench-tmpfs-")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", where], capture_output=True, text=True,
                          timeout=30)
    if done.returncode != 0:
        os.rmdir(where)
        return None, f"skipped: mount failed: {done.stderr.strip()[:80]}"
    return where, None


def unmount(where):
    subprocess.run(["umount", where], capture_output=True, timeout=30)
    os.rmdir(where)


CASES = {"a": ("two uploads of one 60 M-digit number", case_a),
         "b": ("forty unreadable messages naming a 4 MiB stream", case_b),
         "c": ("two stalled 63 MiB frame heads, then a client", case_c),
         "d": ("twenty uploads of a million integers, then rest", case_d),
         "e": ("chunks of 1,050,000 x 2 with a 1 MiB TMPDIR", case_e_streams)}


def run_case(letter):
    name, fn = CASES[letter]
    env, where = {}, None
    if letter == "e":
        where, why = small_tmpdir()
        if where is None:
            print(f"  ({letter}) {name:50s} {why}", flush=True)
            return
        env = {"TMPDIR": where}
    try:
        with LocalWorker(worker_id="bench-budget-paths", memory=MEMORY, env=env) as worker:
            pid = worker.proc.pid
            time.sleep(0.5)  # the worker settles after its start
            rest = status_bytes(pid, "VmRSS")
            reset_peak(pid)
            outcome = fn(worker)
            peak = status_bytes(pid, "VmHWM")
            alive = worker.proc.poll() is None
    finally:
        if where is not None:
            unmount(where)
    rise = peak - rest
    print(f"  ({letter}) {name:50s} peak +{rise / MIB:6.1f} MiB = {rise / BUDGET:4.2f} x budget   "
          f"{'ok ' if rise <= BUDGET else 'MISS'}{'' if alive else '   THE WORKER DIED'}\n      {outcome}",
          flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cases", nargs="*", metavar="CASE", help="a b c d e")
    args = parser.parse_args()
    if set(args.cases) - set(CASES):
        parser.error(f"cases are {' '.join(CASES)}")
    require("msgpack", "numpy")
    require_vorn()
    print(f"paths past the budget, each on a fresh worker with memory={MEMORY // MIB} MiB "
          f"(budget {BUDGET // MIB} MiB)   [{load()}]")
    for letter in args.cases or list(CASES):
        run_case(letter)
    print(f"  [{load()}]")


if __name__ == "__main__":
    main()
