"""A client that goes while its plan waits lets go of what the plan held at
once, not when the plan's turn comes.

A worker whose TMPDIR is a tmpfs of 48 MiB (its store keeps a tenth free)
runs A, a plan that sleeps SLEEP s on a 500,000 x 2 input (an upload of
about 18 MB). B, in a process of its own, forwards another such input: its
plan waits behind A (the worker runs one plan at a time), holding its input,
and B's process is killed. C then forwards a third input, which fits only in
B's place. Since B's plan lets go of its input as its client goes, C's
upload is stored at once and C's plan runs right after A's. When the plan
held its input until its turn, C's upload was refused for all of A's run
(longer than the client's minute of retries) and C failed with 507.

Figure: each round, the time from A's answer to C's, and whether every
answer was right. Goal: C right, within 2 s of A's end. Beside it, the time
of C's call alone on the idle worker (its upload and its plan over half a
million rows), which that gap includes.
Mounting the tmpfs needs root (or CAP_SYS_ADMIN).

Usage: python bench/gone_client_bench.py [--sleep 90] [--rounds 3]
"""

import argparse
import os
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

# vorn (and numpy) are imported inside functions: a filter's module that
# holds a site-packages module is sent with it as a requirement, and the
# worker then prepares a virtual environment for the plan.
from bench_build import require, require_vorn
from plain_filters import RowCount, SleepRowCount
from remote_common import LocalWorker, child_env, load
from store_hold_bench import SmallDisk

DISK = 48 * 2**20
ROWS = 500_000
# What the uploads' files are told apart by in the store's directory.
WORKER_ID = "gone-client"
# How long a client takes from its upload's answer to its plan's arrival, at most.
SETTLE = 2.0

# B: fits at once (a fit is a plan: behind A's it would wait for A's end),
# then forwards its own input when told, and is killed while that plan waits.
CLIENT_B = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, sys.argv[4])
    from vorn import Graph
    from plain_filters import RowCount

    def data(seed):
        import numpy as np
        return np.random.default_rng(seed).random((int(sys.argv[5]), 2))

    g = Graph()
    g.node("rows", RowCount())
    g.add_worker(sys.argv[1], token=sys.argv[2])
    g.fit([[0.0, 0.0]])
    x = data(int(sys.argv[3]))
    print("fitted", flush=True)
    sys.stdin.readline()
    g.forward(x)
    print("answered", flush=True)
    """
)


def graph_on(worker, name, node):
    import vorn

    g = vorn.Graph()
    g.node(name, node)
    g.add_worker(worker.address, token=worker.token)
    g.fit([[0.0, 0.0]])
    return g


def stored_files(worker):
    store = os.path.join(worker.tmp, f"vorn-uploads-{WORKER_ID}")
    if not os.path.isdir(store):
        return set()
    return {n for n in os.listdir(store) if not n.startswith(".")}


def wait_for_new_file(worker, before, what, limit=120):
    """Waits until a value not in `before` is stored (an upload answered)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        now = stored_files(worker)
        if now - before:
            return now
        time.sleep(0.05)
    raise RuntimeError(f"{what}'s upload was never stored")


def call(g, x, into, name):
    try:
        out = g.forward(x)
        into[name] = (time.monotonic(), out)
    except Exception as e:  # noqa: BLE001 - reported with the figures
        into[name] = (time.monotonic(), e)


def one_round(worker, a, c, rng, seed, with_b):
    """(seconds from A's answer to C's, whether A and C were right, texts of failures)."""
    answers = {}
    b = start_waiting_client(worker, seed) if with_b else None
    try:
        before = stored_files(worker)
        first = threading.Thread(target=call, args=(a, rng.random((ROWS, 2)), answers, "A"))
        first.start()
        seen = wait_for_new_file(worker, before, "A")
        time.sleep(SETTLE)  # A's plan has come and runs
        if b is not None:
            b.stdin.write("go\n")
            b.stdin.flush()
            wait_for_new_file(worker, seen, "B")
            time.sleep(SETTLE)  # B's plan has come and waits behind A's
            b.send_signal(signal.SIGKILL)
            b.wait(30)
    finally:
        if b is not None and b.poll() is None:
            b.kill()
            b.wait(30)
    third = threading.Thread(target=call, args=(c, rng.random((ROWS, 2)), answers, "C"))
    third.start()
    first.join()
    third.join()
    failures = [f"{n}: {v}" for n, (_, v) in sorted(answers.items()) if isinstance(v, Exception)]
    right = not failures and all(answers[n][1] == [float(ROWS)] for n in ("A", "C"))
    return answers["C"][0] - answers["A"][0], right, failures


def start_waiting_client(worker, seed):
    """B, in a process of its own, once it has fitted (it forwards when told)."""
    bench_dir = os.path.dirname(os.path.abspath(__file__))
    b = subprocess.Popen([sys.executable, "-c", CLIENT_B, worker.address, worker.token, str(seed), bench_dir,
                          str(ROWS)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True, env=child_env())
    ready, _, _ = select.select([b.stdout], [], [], 120)
    if not ready or b.stdout.readline().strip() != "fitted":
        b.kill()
        b.wait(30)
        raise RuntimeError("B never fitted")
    return b


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sleep", type=float, default=90.0, help="A's plan's length, in s")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--without-b", action="store_true",
                        help="the same rounds without B, for comparison: what C's wait behind A costs alone")
    args = parser.parse_args()
    require_vorn()
    require("numpy")
    import numpy as np

    rng = np.random.default_rng(7)
    b = "no B" if args.without_b else "B's plan waits behind it on another such input and B is killed"
    print(f"A sleeps {args.sleep:.0f} s on {ROWS:,} x 2; {b}; C then forwards a third; "
          f"TMPDIR a tmpfs of {DISK >> 20} MiB")
    gaps = []
    all_right = True
    with SmallDisk(DISK) as small, LocalWorker(worker_id=WORKER_ID, tmp=small.path) as worker:
        a = graph_on(worker, "sleep", SleepRowCount(args.sleep))
        c = graph_on(worker, "rows", RowCount())
        alone = []
        for _ in range(2):
            start = time.monotonic()
            assert c.forward(rng.random((ROWS, 2))) == [float(ROWS)]
            alone.append(time.monotonic() - start)
        print(f"   C's call alone on the idle worker: {min(alone):7.3f} s   [{load()}]", flush=True)
        for r in range(args.rounds):
            gap, right, failures = one_round(worker, a, c, rng, r, not args.without_b)
            for f in failures:
                print("     ", str(f)[:300])
            all_right = all_right and right
            gaps.append(gap)
            print(f"   round {r + 1}: C answered {gap:7.3f} s after A   right: {right}   [{load()}]", flush=True)
        assert worker.proc.poll() is None, "the worker died"
        # C's uploads refused for now (each sent again): none when B's input went as B did.
        with open(os.path.join(worker.tmp, "worker.err"), errors="replace") as err:
            refusals = [line.strip() for line in err if "Upload refused" in line]
    for line in refusals[:3]:
        print("     ", line[:300])
    print(f"   uploads the worker refused for now: {len(refusals)}")
    print(f"   worst: C answered {max(gaps):7.3f} s after A (goal <= 2 s)   every answer right: {all_right}")


if __name__ == "__main__":
    main()
