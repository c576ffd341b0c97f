"""Time from SIGINT to KeyboardInterrupt: in a remote forward (dispatched and
streamed) whose filter never returns, and in Worker.serve() of an idle
worker. Each case runs in a fresh child that sets its own SIGINT handler and
prints time.monotonic() (one clock for the whole machine) when it catches
KeyboardInterrupt; the signal's time is taken here just before it is sent.

Prints the median and the worst of --repeats runs per case.
Goal: under 1 s in every case.

    python bench/interrupt_bench.py [--repeats 5]
"""

import argparse
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
import urllib.request

from remote_common import LocalWorker, bound_port, child_env

CLIENT = textwrap.dedent(
    """
    import os, signal, sys, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from vorn import Graph

    class Stuck:
        _kind = "stateless"
        def fit(self, x, y):
            return {}
        def forward(self, x, state):
            import os, time
            parent = os.getppid()
            while len(x) > 1 and os.getppid() == parent:
                time.sleep(0.1)
            return x

    g = Graph()
    g.node("stuck", Stuck())
    g.add_worker(sys.argv[1], token=sys.argv[2])
    g.fit([1.0])
    print("calling", flush=True)
    try:
        g.forward([1.0, 2.0], stream=sys.argv[3] == "stream")
    except KeyboardInterrupt:
        print(time.monotonic(), flush=True)
    """
)

SERVE = textwrap.dedent(
    """
    import signal, sys, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from vorn import Worker
    try:
        Worker(port=0, worker_id="bench-serve").serve()
    except KeyboardInterrupt:
        print(time.monotonic(), flush=True)
    """
)


def line(proc, timeout=60):
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    if not ready:
        raise RuntimeError("child said nothing")
    return proc.stdout.readline().strip()


def interrupt(proc):
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    caught = float(line(proc, 30))
    proc.wait(30)
    return caught - sent


def remote_forward(mode):
    with LocalWorker("bench-interrupt") as worker:
        proc = subprocess.Popen([sys.executable, "-c", CLIENT, worker.address, worker.token, mode],
                                stdout=subprocess.PIPE, text=True, env=child_env())
        try:
            assert line(proc) == "calling"
            time.sleep(1.0)  # the plan is running the filter by now
            return interrupt(proc)
        finally:
            if proc.poll() is None:
                proc.kill()


def serve():
    with tempfile.TemporaryDirectory(prefix="vorn-bench-") as tmp:
        stderr_path = os.path.join(tmp, "worker.err")
        with open(stderr_path, "wb") as err:
            proc = subprocess.Popen([sys.executable, "-c", SERVE], stdout=subprocess.PIPE, stderr=err, text=True,
                                    env=dict(child_env(), TMPDIR=tmp))
        return interrupt_serving(proc, stderr_path)


def interrupt_serving(proc, stderr_path):
    try:
        port = bound_port(proc, stderr_path)
        if port is None:
            raise RuntimeError("the bench worker did not start")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        return interrupt(proc)
    finally:
        if proc.poll() is None:
            proc.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    cases = {"remote forward": lambda: remote_forward("dispatch"),
             "streamed forward": lambda: remote_forward("stream"),
             "Worker.serve()": serve}
    for name, run in cases.items():
        times = [run() for _ in range(args.repeats)]
        print(f"{name:18s} SIGINT -> KeyboardInterrupt: median {statistics.median(times) * 1000:7.1f} ms, "
              f"worst {max(times) * 1000:7.1f} ms  (goal < 1000 ms)")


if __name__ == "__main__":
    main()
