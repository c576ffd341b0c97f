"""Messages a peer holding the token may send to make the worker's estimate of
what decoding costs (taken before the message is let in) itself costly, each
sent alone to a fresh worker started with memory=128 MiB (a budget of
64 MiB, messages up to 32 MiB):

  (a) a plan message, {"type":"AssignPlan","plan": and then 4 Mi '['
      (once: 773 MiB above rest before the refusal);
  (b) a plan message of 1 MiB of nested `[1,` (once: answered after 40-47 s);
  (c) a 4 MiB body of '[' to "/upload" (once: 388 MiB above rest);
  (d) a stream chunk whose tensor's values are a 4 MiB string of control
      bytes (once: 166 MiB above rest, 25 MB of log: its refusal quoted the
      whole string).

Goals for each: answered or refused within 10 s; the worker's peak resident
memory (VmHWM, Linux /proc) at most 64 MiB above what it held at rest; its
log (standard error) grows by less than 64 KiB.

Then the crowd: sixteen messages of 768 KiB of nested `[1,` at once, on
sixteen connections, beside a normal client's fit and forward through the
same worker (memory=256 MiB): that fit and forward's time against its time
alone (goal: within 2x; once 197 s against 6 s, every thread of the
worker's blocking pool held by the estimates). Then the same with each
message sent again as soon as it is answered, for as long as the fit and
forward (best of three) last: a figure only, since sixteen senders that
never pause share the machine's cores with the worker.

The frames are sent by a `websockets` client and the body by http.client, as
any peer would.

Usage: python bench/hostile_estimate_bench.py [--crowd-only | --no-crowd]
"""

import argparse
import http.client
import os
import time

from bench_build import require, require_vorn
from remote_common import LocalWorker, load, status_bytes

MEMORY = 128 * 2**20
CROWD_MEMORY = 256 * 2**20
RISE_GOAL = 64 * 2**20
LOG_GOAL = 64 * 2**10
ANSWER_GOAL = 10.0
WAIT = 120.0  # seconds before a message counts as never answered
PLAN_HEAD = '{"type":"AssignPlan","plan":'


def nested_lists(size):
    return PLAN_HEAD + "[1," * (size // 3)


def messages():
    """(name, kind, payload): kind is "text", "binary" or "upload"."""
    import msgpack

    controls = bytes(range(1, 32)) * ((4 * 2**20) // 31)
    chunk = msgpack.packb(["ChunkData", "stream-1", 3, ["Tensor", [controls.decode("ascii"), [3]]]],
                          use_bin_type=True)
    return [
        ("(a) plan of 4 Mi '['", "text", PLAN_HEAD + "[" * (4 * 2**20)),
        ("(b) plan of 1 MiB of nested [1,", "text", nested_lists(2**20)),
        ("(c) upload of 4 MiB of '['", "upload", b"[" * (4 * 2**20)),
        ("(d) chunk of a 4 MiB string of controls", "binary", chunk),
    ]


def log_size(worker):
    return os.path.getsize(os.path.join(worker.tmp, "worker.err"))


def send_frame(worker, payload, log_before):
    """Sends one frame and waits until the worker is done with it: what
    became of it."""
    from websockets.exceptions import ConnectionClosed
    from websockets.sync.client import connect

    url = f"ws://127.0.0.1:{worker.port}/ws?token={worker.token}"
    with connect(url, max_size=None, open_timeout=10) as ws:
        ws.send(payload)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                answer = ws.recv(timeout=0.2)
            except TimeoutError:
                # A chunk of no stream may be dropped with a line in the log.
                if isinstance(payload, bytes) and log_size(worker) > log_before:
                    return "dropped (logged)"
                continue
            except ConnectionClosed as closed:
                reason = closed.rcvd.reason if closed.rcvd else ""
                return f"closed: {reason[:50]}"
            text = answer if isinstance(answer, str) else answer[:200].decode("utf-8", "replace")
            return f"answered: {text[:50]}"
        return "no answer"


def send_upload(worker, body):
    conn = http.client.HTTPConnection("127.0.0.1", worker.port, timeout=WAIT)
    try:
        conn.request("POST", f"/upload?token={worker.token}", body=body)
        answer = conn.getresponse()
        text = answer.read()[:50].decode("utf-8", "replace")
        return f"HTTP {answer.status}: {text}"
    finally:
        conn.close()


def one_at_a_time():
    print(f"hostile messages, each to a fresh worker with memory={MEMORY >> 20} MiB   [{load()}]")
    met = True
    for name, kind, payload in messages():
        with LocalWorker(worker_id="bench-estimate", memory=MEMORY) as worker:
            pid = worker.proc.pid
            time.sleep(0.5)  # the worker settles after its start
            rest = status_bytes(pid, "VmRSS")
            log_before = log_size(worker)
            start = time.monotonic()
            if kind == "upload":
                outcome = send_upload(worker, payload)
            else:
                outcome = send_frame(worker, payload, log_before)
            took = time.monotonic() - start
            time.sleep(0.5)  # a line written after the answer still counts
            peak = status_bytes(pid, "VmHWM")
            grown = log_size(worker) - log_before
            alive = worker.proc.poll() is None
        rise = peak - rest
        ok = took <= ANSWER_GOAL and rise <= RISE_GOAL and grown < LOG_GOAL and alive
        met = met and ok
        print(f"  {name:42s} {len(payload) / 2**20:5.2f} MiB  {took:6.2f} s  "
              f"peak +{rise / 2**20:6.1f} MiB ({rise / RISE_GOAL:4.2f} x 64 MiB)  log +{grown / 1024:9.1f} KiB  "
              f"{'ok ' if ok else 'MISS'} {outcome}{'' if alive else '   THE WORKER DIED'}")
    print(f"  all goals met: {met}")


def fit_and_forward(worker):
    """A normal client's fit and forward; its time."""
    import numpy as np
    import vorn
    from plain_filters import Identity

    start = time.perf_counter()
    g = vorn.Graph()
    g.node("identity", Identity())
    g.add_worker(worker.address, token=worker.token)
    x = np.arange(20_000, dtype=float).reshape(-1, 2)
    g.fit(x)
    out = g.forward(x)
    took = time.perf_counter() - start
    assert np.array_equal(np.asarray(out), x), "the forward came back wrong"
    return took


def hostile_sender(port, token, ready, go, done, answers, again):
    """One hostile connection, in a process of its own (so that its sending
    takes nothing from the normal client's interpreter): its message once,
    or (`again`) again as soon as it is answered until `done`; its answer
    times into `answers`."""
    from websockets.sync.client import connect

    payload = nested_lists(768 * 2**10)
    times = []
    try:
        with connect(f"ws://127.0.0.1:{port}/ws?token={token}", max_size=None, open_timeout=30) as ws:
            ready.put(True)
            go.wait()
            while not times or (again and not done.is_set()):
                start = time.monotonic()
                ws.send(payload)
                ws.recv(timeout=WAIT)
                times.append(time.monotonic() - start)
            done.wait()  # no closing or exiting while the normal client is timed
        answers.put(("ok", times))
    except Exception as e:  # reported with the figures
        answers.put(("failed", f"{type(e).__name__}: {e}"[:80]))


def crowd_round(worker, again):
    """The normal client's fit and forward (best of three) beside the
    sixteen; the sixteen's answer times and failures."""
    import multiprocessing

    mp = multiprocessing.get_context("spawn")
    ready, go, done, answers = mp.Queue(), mp.Event(), mp.Event(), mp.Queue()
    senders = [mp.Process(target=hostile_sender, args=(worker.port, worker.token, ready, go, done, answers, again))
               for _ in range(16)]
    for p in senders:
        p.start()
    for _ in senders:
        ready.get(timeout=WAIT)  # every sender started and connected
    time.sleep(0.5)
    go.set()
    time.sleep(0.01)
    beside = fit_and_forward(worker) if not again else min(fit_and_forward(worker) for _ in range(3))
    done.set()
    results = [answers.get(timeout=WAIT + 30) for _ in senders]
    for p in senders:
        p.join(30)
    times = [t for kind, got in results if kind == "ok" for t in got]
    failures = [got for kind, got in results if kind != "ok"]
    return beside, times, failures


def crowd():
    print(f"sixteen messages of 768 KiB of nested [1, at once beside a fit and forward, "
          f"memory={CROWD_MEMORY >> 20} MiB   [{load()}]")
    with LocalWorker(worker_id="bench-estimate-crowd", memory=CROWD_MEMORY) as worker:
        fit_and_forward(worker)  # the plan's environment and child made once
        alone = min(fit_and_forward(worker) for _ in range(3))
        print(f"  fit and forward alone {alone:6.2f} s")
        # Three rounds of sixteen at once (a fit and forward of a tenth of a
        # second varies by as much on a shared machine): the best of them.
        rounds = [crowd_round(worker, False) for _ in range(3)]
        beside = min(r[0] for r in rounds)
        times = [t for r in rounds for t in r[1]]
        failures = [f for r in rounds for f in r[2]]
        print(f"  beside sixteen at once (best of 3 rounds)  {beside:6.2f} s = {beside / alone:5.2f} x (goal at most 2); "
              f"each round {', '.join(f'{r[0]:.2f} s' for r in rounds)}; {len(times)} hostile messages answered, "
              f"each in {min(times or [0]):.3f} s to {max(times or [0]):.3f} s; failures: {failures}")
        beside, times, failures = crowd_round(worker, True)
        print(f"  beside sixteen sent again and again (best of 3) {beside:6.2f} s = {beside / alone:5.2f} x; "
              f"{len(times)} hostile messages answered, each in {min(times or [0]):.3f} s to {max(times or [0]):.3f} s; "
              f"failures: {failures}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--crowd-only", action="store_true")
    parser.add_argument("--no-crowd", action="store_true")
    args = parser.parse_args()
    require("msgpack", "websockets", "numpy")
    require_vorn()
    if not args.crowd_only:
        one_at_a_time()
    if not args.no_crowd:
        crowd()


if __name__ == "__main__":
    main()
