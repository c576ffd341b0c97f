"""A plan that waits in the worker's memory line behind another, longer than
the worker's heartbeat (15 s), is served once the first one ends.

A worker started with memory=48 MiB (a budget of 24 MiB). Client A forwards
150,000 floats (inline) through a filter that sleeps SLEEP s; client B
forwards the same input through a filter that counts it, 2 s later. Each
plan's message needs about 19 MB of the budget by the worker's estimate of
what decoding it builds, which A's holds until A's answer is written, so
B's message waits in the budget's line (not merely behind A for the
worker), its client kept waiting by the worker's pongs. Both must come back
right; B's answer comes after A's.

Figure: the time from A's answer to B's answer, the median of ROUNDS
rounds. Goal: <= 1 s.

Usage: python bench/waiting_plan_bench.py [--sleep 25] [--rounds 3]
"""

import argparse
import statistics
import threading
import time

# vorn is imported inside functions: a filter's module that holds a
# site-packages module is sent with it as a requirement, and the worker then
# prepares a virtual environment for the plan.
from bench_build import require_vorn
from plain_filters import Count, Sleep
from remote_common import LocalWorker, load

MEMORY = 48 * 2**20
VALUES = 150_000
LATER = 2.0


def graph(worker, name, node):
    import vorn

    g = vorn.Graph()
    g.node(name, node)
    g.add_worker(worker.address, token=worker.token)
    g.fit([0.0])
    return g


def one_round(worker, sleep):
    """(seconds from A's answer to B's, whether both were right, errors)."""
    x = [float(i) for i in range(VALUES)]
    a = graph(worker, "sleep", Sleep(sleep))
    b = graph(worker, "count", Count())
    answers = {}
    errors = []

    def run(name, g, delay):
        time.sleep(delay)
        try:
            out = g.forward(x)
            answers[name] = (time.monotonic(), out)
        except Exception as e:  # reported with the figures
            errors.append(f"{name}: {e}")

    threads = [threading.Thread(target=run, args=("A", a, 0.0)),
               threading.Thread(target=run, args=("B", b, LATER))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        return None, False, errors
    right = answers["A"][1] == x and answers["B"][1] == {"n": VALUES}
    return answers["B"][0] - answers["A"][0], right, []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sleep", type=float, default=25.0)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    require_vorn()
    with LocalWorker(worker_id="bench-waiting", memory=MEMORY) as worker:
        # A first plan starts the worker's fork server and children.
        graph(worker, "count", Count()).forward([1.0])
        print(f"A sleeps {args.sleep:.0f} s on {VALUES:,} floats; B counts them, {LATER:.0f} s later; "
              f"worker memory={MEMORY >> 20} MiB")
        gaps = []
        all_right = True
        for i in range(args.rounds):
            gap, right, errors = one_round(worker, args.sleep)
            for e in errors:
                print("   ", e)
            all_right = all_right and right and not errors
            if gap is not None:
                gaps.append(gap)
                print(f"  round {i + 1}: B answered {gap:6.3f} s after A   right: {right}   [{load()}]")
        if gaps:
            print(f"median from A's answer to B's {statistics.median(gaps):6.3f} s (goal <= 1 s)   "
                  f"every call right: {all_right}")
        assert worker.proc.poll() is None, "the worker died"


if __name__ == "__main__":
    main()
