"""The worker under hostile and heavy use: the figures asked of its limits.

1. Peak memory under six unauthenticated 300 MB bodies sent at once (to an
   unknown path, "/health", "/info", and "/download", "/ws", "/upload" with a
   wrong token): the worker's peak RSS above its idle RSS. Goal: < 100 MB.
2. "/health" latency while 600 idle connections and 3,000 slow ones (one byte
   a second of a head that never ends) are open, the worker limited to 512
   descriptors; then how many of those connections the worker has closed.
   Goal: < 100 ms, idle ones closed after the deadline.
3. "/upload" latency with 16 plans queued behind a long one and 15 "/info"
   calls waiting, against the same upload with nothing queued. Goal: the same.

Everything runs on 127.0.0.1 against a worker in a child process, which is
killed at the end; each part ends by itself.

Usage: python bench/worker_limits_bench.py [part ...]   (parts: memory health upload; default all)
"""

import os
import resource
import socket
import statistics
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_build import require_vorn  # noqa: E402
from remote_common import LocalWorker, load  # noqa: E402

BODY = 300 * 1000 * 1000
BLOCK = b"x" * (1 << 20)
IDLE = 600
SLOW = 3000
FLOOD_SECONDS = 45  # beyond the 30 s head deadline
QUEUED_PLANS = 16
INFO_WAITERS = 15
PLAN_SECONDS = 40


class LimitedWorker(LocalWorker):
    """A LocalWorker whose process is limited to `nofile` descriptors."""

    def __init__(self, nofile=None):
        super().__init__()
        self.nofile = nofile

    def __enter__(self):
        if self.nofile is None:
            return super().__enter__()
        # The limit is inherited: set it around the start only.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (self.nofile, hard))
        try:
            return super().__enter__()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def connect(port, timeout=10):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return s


def hostile_body(port, head, outcome, i):
    """Sends `head` announcing 300 MB, then the body until the worker closes."""
    sent = 0
    try:
        s = connect(port)
        s.sendall(head.encode())
        while sent < BODY:
            s.sendall(BLOCK)
            sent += len(BLOCK)
        s.settimeout(10)
        answer = s.recv(200)
    except OSError:
        answer = b""
        try:
            s.settimeout(2)
            answer = s.recv(200)
        except OSError:
            pass
    outcome[i] = (sent, answer.split(b"\r\n", 1)[0].decode(errors="replace"))


def memory_part():
    length = f"Content-Length: {BODY}\r\nHost: x\r\n"
    upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n" \
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    heads = [
        f"POST /nonexistent HTTP/1.1\r\n{length}\r\n",
        f"POST /health HTTP/1.1\r\n{length}\r\n",
        f"GET /info HTTP/1.1\r\n{length}\r\n",
        f"GET /download?ref=x&token=wrong HTTP/1.1\r\n{length}\r\n",
        f"GET /ws?token=wrong HTTP/1.1\r\n{upgrade}{length}\r\n",
        f"POST /upload?token=wrong HTTP/1.1\r\n{length}\r\n",
    ]
    with LimitedWorker() as w:
        time.sleep(1)
        idle = rss_mb(w.proc.pid)
        peak = idle
        outcome = [None] * len(heads)
        threads = [threading.Thread(target=hostile_body, args=(w.port, h, outcome, i), daemon=True)
                   for i, h in enumerate(heads)]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            peak = max(peak, rss_mb(w.proc.pid))
            time.sleep(0.01)
        for t in threads:
            t.join()
        print("1. six unauthenticated 300 MB bodies at once")
        for head, (sent, status) in zip(heads, outcome):
            print(f"   {head.split(' HTTP')[0]:<42} answer {status!r:<40} body bytes sent before close {sent:>11,}")
        print(f"   worker RSS idle {idle:.1f} MB, peak {peak:.1f} MB: {peak - idle:+.1f} MB (goal < 100 MB)   [{load()}]")


def health_latency(port):
    start = time.perf_counter()
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=2) as answer:
            ok = answer.read() == b"ok"
    except OSError:
        ok = False
    return time.perf_counter() - start, ok


def closed_by_peer(s):
    """Whether the worker has closed `s` (end of stream or reset); never waits."""
    s.setblocking(False)
    try:
        while True:
            if s.recv(4096) == b"":
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True


def health_part():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = IDLE + SLOW + 200
    if hard != resource.RLIM_INFINITY and hard < need:
        print(f"2. skipped: needs {need} descriptors, the hard limit is {hard}")
        return
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
    with LimitedWorker(nofile=512) as w:
        idle = []
        slow = []
        for _ in range(IDLE):
            try:
                idle.append(connect(w.port))
            except OSError:
                pass
        for _ in range(SLOW):
            try:
                s = connect(w.port)
                s.setblocking(False)
                s.send(b"GET /health HTTP/1.1\r\nX-Slow: ")
                slow.append(s)
            except OSError:
                pass
        stop = threading.Event()

        def trickle():
            while not stop.is_set():
                for s in slow:
                    try:
                        s.send(b"a")
                    except OSError:
                        pass
                stop.wait(1)

        trickler = threading.Thread(target=trickle, daemon=True)
        trickler.start()
        samples = []
        t0 = time.monotonic()
        while time.monotonic() - t0 < FLOOD_SECONDS:
            samples.append((time.monotonic() - t0, *health_latency(w.port)))
            time.sleep(0.2)
        stop.set()
        trickler.join()
        idle_closed = sum(closed_by_peer(s) for s in idle)
        slow_closed = sum(closed_by_peer(s) for s in slow)
        for s in idle + slow:
            s.close()
        oks = [lat for _, lat, ok in samples if ok]
        failed = sum(1 for _, _, ok in samples if not ok)
        print(f"2. /health with {len(idle)} idle and {len(slow)} slow connections open, worker limited to 512 descriptors")
        if oks:
            print(f"   {len(samples)} requests over {FLOOD_SECONDS} s: median {statistics.median(oks) * 1e3:.1f} ms, "
                  f"max {max(oks) * 1e3:.1f} ms, failed {failed} (goal < 100 ms)")
        else:
            print(f"   {len(samples)} requests over {FLOOD_SECONDS} s: all failed")
        print(f"   closed by the worker by the end: {idle_closed}/{len(idle)} idle, {slow_closed}/{len(slow)} slow"
              f"   [{load()}]")


class Sleeper:
    """Fitted at once; its forward takes PLAN_SECONDS."""

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        import time as t

        t.sleep(PLAN_SECONDS)
        return x


def upload_latency(w, n=20):
    body = b'{"type":"Json","data":{"k":"v"}}'
    times = []
    for _ in range(n):
        request = urllib.request.Request(f"http://127.0.0.1:{w.port}/upload?token={w.token}", data=body,
                                         method="POST")
        start = time.perf_counter()
        with urllib.request.urlopen(request, timeout=60) as answer:
            answer.read()
        times.append(time.perf_counter() - start)
    return statistics.median(times), max(times)


def upload_part():
    require_vorn()
    import vorn

    with LimitedWorker() as w:
        alone = upload_latency(w)

        def plan():
            try:
                g = vorn.Graph()
                g.node("sleep", Sleeper())
                g.add_worker(w.address, token=w.token)
                g.fit([1.0])
                g.forward([1.0])
            except Exception:
                pass  # the worker is killed at the end

        def info():
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{w.port}/info", timeout=PLAN_SECONDS * 2) as a:
                    a.read()
            except OSError:
                pass

        plans = [threading.Thread(target=plan, daemon=True) for _ in range(QUEUED_PLANS + 1)]
        for t in plans:
            t.start()
        time.sleep(5)  # the first plan runs, the others wait in the worker's queue
        infos = [threading.Thread(target=info, daemon=True) for _ in range(INFO_WAITERS)]
        for t in infos:
            t.start()
        time.sleep(1)
        loaded = upload_latency(w)
        waiting = sum(t.is_alive() for t in plans)
    print(f"3. /upload (median, max of 20) alone: {alone[0] * 1e3:.1f} ms, {alone[1] * 1e3:.1f} ms; "
          f"with {QUEUED_PLANS} plans queued behind a running one and {INFO_WAITERS} /info calls: "
          f"{loaded[0] * 1e3:.1f} ms, {loaded[1] * 1e3:.1f} ms (goal: the same)   [{load()}]")
    print(f"   plan calls still waiting for their answer while measured: {waiting}/{len(plans)}")


PARTS = {"memory": memory_part, "health": health_part, "upload": upload_part}


def main():
    require_vorn()
    for name in sys.argv[1:] or list(PARTS):
        PARTS[name]()


if __name__ == "__main__":
    main()
