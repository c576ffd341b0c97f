"""A real worker served from Python (`Worker(**kwargs).serve()`) in a
subprocess, with its standard error in a file, a time-out on every wait, and
the process killed at the end. It listens on a port of the system's choice
(port 0), read back from its start-up line, unless the test names one."""

import itertools
import json
import os
import re
import socket
import subprocess
import sys
import time
import urllib.request
from processes import HANG_DEADLINE


def closed_port():
    """A loopback port this process has just bound and closed: nothing
    listens there (a connection is refused)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


_serial = itertools.count()


class ServedWorker:
    """`Worker(**kwargs).serve()` in a subprocess; stderr goes to a file."""

    def __init__(self, tmp_path, path, script=None, launcher=(), own_session=False, **kwargs):
        """`path`: the PATH the worker sees (its tools, its "python3");
        `launcher`: a command that runs the worker's ("nohup", say);
        `own_session`: the worker leads a session (and process group) of its
        own, which a test may signal whole."""
        self._port = kwargs.setdefault("port", 0) or None
        temp = tmp_path / "temp"
        temp.mkdir(exist_ok=True)
        self.temp = temp
        self.stderr_path = tmp_path / f"worker-{next(_serial)}.err"
        code = script or "from vorn import Worker\nWorker(**json.loads(sys.argv[1])).serve()\n"
        env = dict(os.environ, PATH=str(path), TMPDIR=str(temp))
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [*launcher, sys.executable, "-c", "import json, sys\n" + code, json.dumps(kwargs)],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=env,
                start_new_session=own_session,
            )

    @property
    def port(self):
        """The port the worker listens on: the one it was given, else the one
        its start-up line names."""
        if self._port is None:
            line = self.wait_for_line("Vorn worker ")
            self._port = int(re.fullmatch(r"Vorn worker '.*' starting on port (\d+)", line).group(1))
        return self._port

    def stderr_lines(self):
        return self.stderr_path.read_text(errors="replace").splitlines()

    def wait_for_line(self, start, timeout=HANG_DEADLINE):
        """The first line of the worker's standard error that starts with
        `start` (or, given a function, that it accepts), once it has been
        written: what a test checks of the log is waited for itself, never
        for an event of another thread that comes before it. A worker that
        has ended writes nothing more: its lines are read once more, then
        not waited for."""
        accepts = start if callable(start) else lambda line: line.startswith(start)
        deadline = time.monotonic() + timeout
        while True:
            ended = self.proc.poll() is not None
            for line in self.stderr_lines():
                if accepts(line):
                    return line
            if ended or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        raise AssertionError(f"no line {'accepted' if callable(start) else f'starting {start!r}'} "
                             f"in {self.stderr_lines()}")

    def health(self, timeout=HANG_DEADLINE):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/health", timeout=5) as r:
                    return r.status
            except OSError:
                if self.proc.poll() is not None:
                    raise AssertionError(f"worker ended: {self.stderr_lines()}")
                time.sleep(0.05)
        raise AssertionError("worker never answered /health")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(HANG_DEADLINE)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
