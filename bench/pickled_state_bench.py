"""Fitted models that run where they were fitted: plans carrying a large
pickled state or pickled filter, fitted and run forward through a worker
started with memory=M (a budget of M/2 for messages and what decoding them
builds; the worker's figure, server/src/memory_limits.cpp).

Cases (S the pickled bytes, each case on a fresh worker):
  state       a filter whose `fit` returns a Python object of S bytes (a
              class holding random bytes: the worker pickles it, the client
              keeps the pickle and every later plan carries it);
              S = 1, 4, 16, 32 MiB at memory=512 MiB, and M/16 at 128 and
              256 MiB (8 and 16 MiB);
  attribute   a filter holding S bytes in a private attribute (they travel
              inside its pickled filter, in the fit's plan and the
              forward's); 4 MiB at 128 MiB (once refused: "it needs 83999381
              bytes") and M/16 at 128, 256 and 512 MiB.
Goals: each fit, forward and stream succeeds and is right (the filter answers with
its bytes' length and checksum); the worker's peak during it at most the
budget above its rest (<= 1.0x); for the state's pickle, an estimate of
1.0-2.0x what decoding holds (the estimate is seen here only when a plan is
refused, in its text "it needs N bytes", given against the pickled bytes).

Printed per case: fit, forward, a streamed forward (one chunk; the
stream's start carries the plan in MessagePack, a plain forward's in JSON)
and a stream of --chunks one-row chunks (the state is given to the stream's
child once, not with each chunk), each with its outcome (ok, wrong, or the
worker's refusal in short), its time and the worker's peak resident memory
(VmHWM, Linux /proc, reset just before it) above the worker's rest before the
fit (so a forward's figure holds what the fit left), over the budget, and
above what it held just before the step; the
forward's time (best of --repeats after the first) against the same plan
without the bytes (the same filter of 0 bytes, on the same worker) as a
ratio. The filters run in the worker's children, which are not counted.

Usage: python bench/pickled_state_bench.py [--case NAME ...] [--repeats 5] [--chunks 40] [--wait 300]
(--case picks cases by their printed name, e.g. "state 32 MiB at 512"; by default all run.)
"""

import argparse
import re
import threading
import time
import zlib

from bench_build import require_vorn
from pickled_filters import BlobModel, HeldBlob, seeded_bytes
from remote_common import LocalWorker, load, status_bytes

MIB = 2**20
X = [1.0, 2.0, 3.0]
SEED = 7
# (kind, memory MiB, bytes MiB)
CASES = [
    ("state", 512, 1), ("state", 512, 4), ("state", 512, 16), ("state", 512, 32),
    ("state", 128, 8), ("state", 256, 16),
    ("attribute", 128, 4), ("attribute", 128, 8), ("attribute", 256, 16), ("attribute", 512, 32),
]
FILTERS = {"state": BlobModel, "attribute": HeldBlob}
NEEDS = re.compile(r"it needs (\d+) bytes, at most (\d+) are ever free")
WAITED = re.compile(r"message refused after (\d+) s of waiting for memory: it needs (\d+) bytes")


def case_name(kind, memory_mib, size_mib):
    return f"{kind} {size_mib} MiB at {memory_mib}"


def reset_peak(pid):
    """Starts the process's VmHWM again from its present resident memory,
    which it returns."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    return status_bytes(pid, "VmRSS")


def bounded(fn, wait):
    """(value, error text, seconds) of `fn()` run on a thread of its own; an
    error text "no answer within N s" when it has not returned by then (the
    worker is killed at the case's end, which ends the call)."""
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


def short(error, size):
    """A refusal in a few words: the estimate it names, against the pickled
    bytes, when it names one."""
    found = NEEDS.search(error)
    if found:
        needed, free = int(found.group(1)), int(found.group(2))
        return f"refused: needs {needed / MIB:.0f} MiB, {free / MIB:.0f} free ({needed / size:.1f} x the bytes)"
    found = WAITED.search(error)
    if found:
        needed = int(found.group(2))
        return f"refused after {found.group(1)} s waiting: needs {needed / MIB:.0f} MiB ({needed / size:.1f} x)"
    return error.replace("\n", " ")[:110]


def graph(worker, filt):
    import vorn

    g = vorn.Graph()
    g.node("model", filt)
    g.add_worker(worker.address, token=worker.token)
    return g


def best_forward(g, repeats, wait):
    best = float("inf")
    for _ in range(repeats):
        _, error, took = bounded(lambda: g.forward(X), wait)
        if error:
            return None
        best = min(best, took)
    return best


def run_case(kind, memory_mib, size_mib, args):
    size = size_mib * MIB
    budget = memory_mib * MIB // 2
    expected = [float(size), float(zlib.crc32(seeded_bytes(size, SEED))), float(sum(X))]
    with LocalWorker(worker_id="bench-pickled-state", memory=memory_mib * MIB) as worker:
        pid = worker.proc.pid
        # The same plan without the bytes: its child and fork server made,
        # its forward's time the ratio's baseline.
        small = graph(worker, FILTERS[kind](0, SEED))
        _, error, _ = bounded(lambda: small.fit(X), args.wait)
        out, error, _ = (None, error, 0) if error else bounded(lambda: small.forward(X), args.wait)
        assert error is None and list(out) == [0.0, float(zlib.crc32(b"")), float(sum(X))], f"baseline: {error}"
        baseline = best_forward(small, args.repeats, args.wait)
        big = graph(worker, FILTERS[kind](size, SEED))
        time.sleep(0.5)
        rest = status_bytes(pid, "VmRSS")
        steps = []
        start = reset_peak(pid)
        _, error, fit_took = bounded(lambda: big.fit(X), args.wait)
        steps.append(("fit", "ok" if error is None else short(error, size), fit_took, start,
                      status_bytes(pid, "VmHWM")))
        ratio = None
        if error is None:
            start = reset_peak(pid)
            out, error, took = bounded(lambda: big.forward(X), args.wait)
            outcome = short(error, size) if error else "ok" if list(out) == expected else f"WRONG {list(out)}"
            steps.append(("forward", outcome, took, start, status_bytes(pid, "VmHWM")))
            if outcome == "ok":
                timed = best_forward(big, args.repeats, args.wait)
                ratio = timed / baseline if timed is not None and baseline else None
            # The same in a stream, whose start carries the plan in MessagePack.
            start = reset_peak(pid)
            out, error, took = bounded(lambda: big.forward(X, stream=True, chunk_size=len(X)), args.wait)
            outcome = short(error, size) if error else "ok" if list(out) == expected else f"WRONG {list(out)}"
            steps.append(("stream", outcome, took, start, status_bytes(pid, "VmHWM")))
            # A stream of many one-row chunks: the state must not go (nor be
            # held, nor unpickled) once a chunk.
            rows = [float(i) for i in range(args.chunks)]
            many = [v for row in rows for v in expected[:2] + [row]]
            start = reset_peak(pid)
            out, error, took = bounded(lambda: big.forward(rows, stream=True, chunk_size=1), args.wait)
            outcome = short(error, size) if error else "ok" if list(out) == many else f"WRONG {list(out)[:6]}"
            steps.append((f"{args.chunks} chunks", outcome, took, start, status_bytes(pid, "VmHWM")))
        alive = worker.proc.poll() is None
    print(f"  {case_name(kind, memory_mib, size_mib):24s} budget {budget // MIB:3d} MiB, rest {rest / MIB:4.0f} MiB"
          f"{'' if alive else '   THE WORKER DIED'}")
    for step, outcome, took, start, peak in steps:
        above = peak - rest
        print(f"    {step:9s} {took:7.2f} s  peak +{above / MIB:6.1f} MiB = {above / budget:4.2f} x budget "
              f"(+{(peak - start) / MIB:6.1f} MiB over its start)   {outcome}")
    if ratio is not None:
        print(f"    forward best of {args.repeats}: {ratio * baseline:7.3f} s against {baseline:.3f} s without "
              f"the bytes = {ratio:5.2f} x")
    return all(step[1] == "ok" for step in steps) and len(steps) == 4


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", action="append", default=[], metavar="NAME")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--chunks", type=int, default=40, help="one-row chunks of the streamed case of many")
    parser.add_argument("--wait", type=float, default=300.0, help="seconds before a call counts as unanswered")
    args = parser.parse_args()
    require_vorn()
    chosen = [c for c in CASES if not args.case or case_name(*c) in args.case]
    unknown = set(args.case) - {case_name(*c) for c in CASES}
    if unknown:
        parser.error(f"no case {sorted(unknown)}; cases: {[case_name(*c) for c in CASES]}")
    print(f"pickled states and filters through a worker; peaks above its rest over its budget (memory / 2)"
          f"   [{load()}]")
    ran = [run_case(*c, args) for c in chosen]
    print(f"  fit, forward and stream ok in {sum(ran)} of {len(ran)} cases   [{load()}]")


if __name__ == "__main__":
    main()
