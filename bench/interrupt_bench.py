"""Time from SIGINT to KeyboardInterrupt: in a remote forward (dispatched and
streamed) whose filter never returns, and in Worker.serve() of an idle
worker. Each case runs in a fresh child that sets its own SIGINT handler and
prints time.monotonic() (one clock for the whole machine) when it catches
KeyboardInterrupt; the signal's time is taken here just before it is sent.

Then the time from SIGTERM to the end of a worker's process (killed by it,
as a supervisor expects): idle, during a plan whose filter never returns
(its client answered first), and during an environment build (a real venv
whose pip never returns: the build is killed and its directory removed
first).

Prints the median and the worst of --repeats runs per case.
Goal: under 1 s in every case (a build's removal may take a little longer).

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
    except Exception as e:
        print(str(e).replace("\\n", " "), flush=True)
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


# A fit whose filter's module names an installed package (cloudpickle): the
# worker builds an environment for it.
BUILD_CLIENT = textwrap.dedent(
    """
    import sys
    import cloudpickle
    from vorn import Graph

    class Keep:
        def fit(self, x, y=None):
            return {}
        def forward(self, x, state):
            return x

    g = Graph()
    g.node("keep", Keep())
    g.add_worker(sys.argv[1], token=sys.argv[2])
    print("calling", flush=True)
    try:
        g.fit([1.0])
    except Exception as e:
        print(e, flush=True)
    """
)

# "python3" for the worker: "-m venv DIR" builds a real venv whose pip then
# waits until the worker that runs it ends; everything else is this interpreter.
PYTHON3 = """#!/bin/sh
if [ "$1" = -m ] && [ "$2" = venv ]; then
  '{python}' -m venv "$3" || exit 1
  printf '#!/bin/sh\\nwhile kill -0 $PPID 2>/dev/null; do sleep 0.1; done\\n' > "$3/bin/pip"
  exit 0
fi
exec '{python}' "$@"
"""


def waiting_pip(path):
    try:
        with open(path) as f:
            return "kill -0" in f.read()
    except OSError:
        return False


def terminated_after(proc):
    """Sends SIGTERM to a worker; returns the seconds until its process ended."""
    sent = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    proc.wait(60)
    took = time.monotonic() - sent
    if proc.returncode != -signal.SIGTERM:
        raise RuntimeError(f"the worker ended with {proc.returncode}, not by SIGTERM")
    return took


def sigterm_idle():
    with LocalWorker("bench-sigterm") as worker:
        return terminated_after(worker.proc)


def sigterm_hung_plan():
    with LocalWorker("bench-sigterm") as worker:
        proc = subprocess.Popen([sys.executable, "-c", CLIENT, worker.address, worker.token, "dispatch"],
                                stdout=subprocess.PIPE, text=True, env=child_env())
        try:
            assert line(proc) == "calling"
            time.sleep(1.0)  # the plan is running the filter by now
            took = terminated_after(worker.proc)
            if "worker shutting down" not in line(proc, 30):
                raise RuntimeError("the client was not told")
            return took
        finally:
            if proc.poll() is None:
                proc.kill()


def sigterm_building():
    with tempfile.TemporaryDirectory(prefix="vorn-bench-tools-") as tools:
        python3 = os.path.join(tools, "python3")
        with open(python3, "w") as f:
            f.write(PYTHON3.format(python=sys.executable))
        os.chmod(python3, 0o755)
        path = tools + os.pathsep + child_env()["PATH"]
        with LocalWorker("bench-sigterm", env={"PATH": path}) as worker:
            envs = os.path.join(worker.tmp, "vorn-envs-bench-sigterm")
            proc = subprocess.Popen([sys.executable, "-c", BUILD_CLIENT, worker.address, worker.token],
                                    stdout=subprocess.PIPE, text=True, env=child_env())
            try:
                assert line(proc) == "calling"
                deadline = time.monotonic() + 60
                # The venv is built and its pip about to run (or running).
                while not any(waiting_pip(os.path.join(envs, d, "bin", "pip"))
                              for d in (os.listdir(envs) if os.path.isdir(envs) else [])):
                    if time.monotonic() > deadline:
                        raise RuntimeError("the build never started")
                    time.sleep(0.05)
                time.sleep(0.5)
                took = terminated_after(worker.proc)
                if os.listdir(envs):
                    raise RuntimeError(f"left behind: {os.listdir(envs)}")
                return took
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
    cases = {"idle worker": sigterm_idle, "hung plan": sigterm_hung_plan, "env build": sigterm_building}
    for name, run in cases.items():
        times = [run() for _ in range(args.repeats)]
        print(f"{name:18s} SIGTERM -> process end:     median {statistics.median(times) * 1000:7.1f} ms, "
              f"worst {max(times) * 1000:7.1f} ms  (goal < 1000 ms)")


if __name__ == "__main__":
    main()
