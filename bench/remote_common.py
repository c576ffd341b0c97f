"""Shared by the remote benchmarks: a worker in a child process on a local
port of the system's choice, and timing helpers. The worker starts "python3"
from its PATH for the filters' children, so this interpreter's directory goes
first."""

import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

START_TIMEOUT = 30.0

# A worker's start-up line on its standard error, naming the port it bound.
START_LINE = re.compile(r"Vorn worker '.*' starting on port (\d+)")


def bound_port(proc, stderr_path, timeout=START_TIMEOUT):
    """The port a worker asked for port 0 listens on, read from the start-up
    line in its standard error (written to `stderr_path`); None when it ends
    or says nothing in time. Binding port 0 leaves no time between choosing a
    free port and taking it, in which another process could take it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(stderr_path, errors="replace") as err:
            for line in err:
                found = START_LINE.fullmatch(line.rstrip("\n"))
                if found:
                    return int(found.group(1))
        if proc.poll() is not None:
            return None
        time.sleep(0.05)
    return None


def child_env():
    return dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))


def status_bytes(pid, field):
    """A size field of a process's /proc status (VmRSS, VmHWM) in bytes."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} for {pid}")


class LocalWorker:
    """`with LocalWorker() as w:` a worker on 127.0.0.1; killed on exit."""

    def __init__(self, worker_id="bench-worker", env=None, tmp=None, **worker_args):
        """`env`: variables added to (or, when None, removed from) the worker's
        environment; `tmp`: a directory of the caller's for its TMPDIR, kept
        after it (the environments built there serve a later worker of the
        same id), else one of its own; `worker_args`: more arguments of its
        Worker(...)."""
        self.port = None  # known once it has started
        self.extra_env = env or {}
        self.token = secrets.token_hex(16)
        self.worker_id = worker_id
        self.worker_args = worker_args
        self.proc = None
        self.tmp = None
        self.given_tmp = tmp

    @property
    def address(self):
        return f"ws://127.0.0.1:{self.port}"

    def __enter__(self):
        more = "".join(f", {k}={v!r}" for k, v in self.worker_args.items())
        code = (f"import vorn; vorn.Worker(port=0, token={self.token!r}, "
                f"worker_id={self.worker_id!r}{more}).serve()")
        # Its uploads and environments go under a temporary directory of its
        # own, removed with it: a killed worker does not clean up after itself.
        self.tmp = self.given_tmp or tempfile.mkdtemp(prefix="vorn-bench-")
        env = dict(child_env(), TMPDIR=self.tmp)
        for name, value in self.extra_env.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        # The worker logs every upload on stderr: into a file, which keeps
        # the figures readable and names the port it bound.
        stderr_path = os.path.join(self.tmp, "worker.err")
        with open(stderr_path, "wb") as err:
            self.proc = subprocess.Popen([sys.executable, "-c", code], env=env,
                                         stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + START_TIMEOUT
        self.port = bound_port(self.proc, stderr_path)
        while self.port is not None and time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/health", timeout=1) as answer:
                    if answer.read() == b"ok":
                        return self
            except OSError:
                time.sleep(0.1)
        self._kill()
        raise RuntimeError("the bench worker did not start")

    def __exit__(self, *exc):
        self._kill()

    def _kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        if self.tmp is not None and self.given_tmp is None:
            shutil.rmtree(self.tmp, ignore_errors=True)
        self.tmp = None


def best_of(fn, repeats, warmup=1):
    """Best wall time of `repeats` calls after `warmup` untimed ones (the
    machine is shared: the best run is the one least disturbed)."""
    for _ in range(warmup):
        fn()
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def run_child(code, timeout=600):
    """Runs `code` in a python3 child of this interpreter; returns its stdout."""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, check=True)
    return done.stdout


def load():
    """The load averages, printed beside a figure: the machine is shared."""
    return "load {:.1f} {:.1f} {:.1f}".format(*os.getloadavg())


def ms(seconds):
    return f"{seconds * 1e3:11.3f} ms"
