"""Time from SIGINT to KeyboardInterrupt: in a remote forward (dispatched and
streamed) whose filter never returns, in Worker.serve() of an idle worker,
and in Worker.serve() while a client's plan hangs; and the time from a
streaming client's SIGINT until the worker's child that ran its hung chunk
is gone. Each case runs in a fresh child that sets its own SIGINT handler and
prints time.monotonic() (one clock for the whole machine) when it catches
KeyboardInterrupt; the signal's time is taken here just before it is sent.
(The tests check these promises only against a bound a loaded machine cannot
break; the figures are here.)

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
        def __init__(self, mark):
            self.mark = mark
        def fit(self, x, y):
            return {}
        def forward(self, x, state):
            import os, time
            if len(x) > 1 and self.mark:
                # Its process id, for a bench that waits for it to go.
                with open(self.mark + ".part", "w") as f:
                    f.write(str(os.getpid()))
                os.replace(self.mark + ".part", self.mark)
            parent = os.getppid()
            while len(x) > 1 and os.getppid() == parent:
                time.sleep(0.1)
            return x

    g = Graph()
    g.node("stuck", Stuck(sys.argv[4] if len(sys.argv) > 4 else ""))
    g.add_worker(sys.argv[1], token=sys.argv[2] or None)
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


def hung_filter_pid(mark, proc, timeout=60):
    """The process id the stuck filter wrote to `mark`, once it has."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(mark):
            return int(open(mark).read())
        if proc.poll() is not None:
            raise RuntimeError("the client ended before its filter started")
        time.sleep(0.01)
    raise RuntimeError("the filter never started")


def gone(pid):
    """Gone, or a zombie waiting for its reaper."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return True
    return stat[stat.rindex(")") + 2] == "Z"


def streamed_child_gone():
    with LocalWorker("bench-interrupt") as worker, tempfile.TemporaryDirectory(prefix="vorn-bench-") as tmp:
        mark = os.path.join(tmp, "pid")
        proc = subprocess.Popen([sys.executable, "-c", CLIENT, worker.address, worker.token, "stream", mark],
                                stdout=subprocess.PIPE, text=True, env=child_env())
        try:
            assert line(proc) == "calling"
            child = hung_filter_pid(mark, proc)
            sent = time.monotonic()
            proc.send_signal(signal.SIGINT)
            deadline = sent + 60
            while not gone(child):
                if time.monotonic() > deadline:
                    raise RuntimeError("the worker's child outlived its client")
                time.sleep(0.001)
            return time.monotonic() - sent
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait(30)


def serve_during_hung_plan():
    with tempfile.TemporaryDirectory(prefix="vorn-bench-") as tmp:
        stderr_path = os.path.join(tmp, "worker.err")
        with open(stderr_path, "wb") as err:
            proc = subprocess.Popen([sys.executable, "-c", SERVE], stdout=subprocess.PIPE, stderr=err, text=True,
                                    env=dict(child_env(), TMPDIR=tmp))
        try:
            port = bound_port(proc, stderr_path)
            if port is None:
                raise RuntimeError("the bench worker did not start")
            mark = os.path.join(tmp, "pid")
            # Its plan fails with "worker shutting down": a traceback nobody needs.
            client = subprocess.Popen([sys.executable, "-c", CLIENT, f"ws://127.0.0.1:{port}", "", "dispatch", mark],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=child_env())
            try:
                assert line(client) == "calling"
                hung_filter_pid(mark, client)
                return interrupt(proc)
            finally:
                if client.poll() is None:
                    client.kill()
                client.wait(30)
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

# "python3" for the worker: "-m venv [...] DIR" builds a real venv (without
# pip) whose pip then waits until the worker that runs it ends, and whose
# ensurepip leaves that pip be; everything else is this interpreter.
PYTHON3 = """#!/bin/sh
if [ "$1" = -m ] && [ "$2" = venv ]; then
  for dir; do :; done
  '{python}' -m venv --without-pip "$dir" || exit 1
  mv "$dir/bin/python" "$dir/bin/python-real"
  printf '#!/bin/sh\\n[ "$1 $2 $3" = "-I -m ensurepip" ] && exit 0\\nexec "%s" "$@"\\n' "$dir/bin/python-real" > "$dir/bin/python"
  printf '#!/bin/sh\\nwhile kill -0 $PPID 2>/dev/null; do sleep 0.1; done\\n' > "$dir/bin/pip"
  chmod +x "$dir/bin/python" "$dir/bin/pip"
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
    caught = "SIGINT -> KeyboardInterrupt"
    cases = [("remote forward", caught, lambda: remote_forward("dispatch")),
             ("streamed forward", caught, lambda: remote_forward("stream")),
             ("Worker.serve()", caught, serve),
             ("serve(), hung plan", caught, serve_during_hung_plan),
             ("streamed forward", "client's SIGINT -> worker's child gone", streamed_child_gone)]
    for name, what, run in cases:
        times = [run() for _ in range(args.repeats)]
        print(f"{name:18s} {what}: median {statistics.median(times) * 1000:7.1f} ms, "
              f"worst {max(times) * 1000:7.1f} ms  (goal < 1000 ms)")
    cases = {"idle worker": sigterm_idle, "hung plan": sigterm_hung_plan, "env build": sigterm_building}
    for name, run in cases.items():
        times = [run() for _ in range(args.repeats)]
        print(f"{name:18s} SIGTERM -> process end:     median {statistics.median(times) * 1000:7.1f} ms, "
              f"worst {max(times) * 1000:7.1f} ms  (goal < 1000 ms)")


if __name__ == "__main__":
    main()
