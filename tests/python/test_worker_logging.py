"""A served worker's log events go through Python's logging (logger "vorn"):
unconfigured, its warnings and errors reach standard error one line each and
the rest stays silent; configured, they follow the configuration. A token is
never written. At start-up the worker warns when the "python3" that will run
filters is another Python or lacks cloudpickle."""

import json
import os
import subprocess
import sys
import textwrap
import time
from urllib.parse import quote, quote_plus

import pytest

from vorn import Graph

from processes import HANG_DEADLINE, running, wait_for
from remote_filters import Scale
from served_worker import ServedWorker

OWN = f"{sys.version_info[0]}.{sys.version_info[1]}"
WORKER_PATH = os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", "")
TOKEN = "tok-secret-4711"


class Fails:
    _kind = "stateless"

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        raise ValueError(f"bad input near {TOKEN}\nsecond line")


def test_errors_reach_stderr_one_line_each_without_the_token(tmp_path):
    with ServedWorker(tmp_path, WORKER_PATH, worker_id="w", token=TOKEN) as worker:
        worker.health()
        g = Graph()
        g.node("f", Fails())
        g.add_worker(f"ws://127.0.0.1:{worker.port}", token=TOKEN)
        with pytest.raises(RuntimeError, match="bad input near"):
            g.fit([1.0])
        error = worker.wait_for_line("Python filter error action=")
        traceback = worker.wait_for_line("Python traceback: | Traceback (most recent call last):")
        failed = worker.wait_for_line("Plan failed: ")
        lines = worker.stderr_lines()
    assert "bad input near *** | second line" in error
    assert traceback.endswith("ValueError: bad input near *** | second line")
    assert "bad input near ***" in failed
    assert not [l for l in lines if TOKEN in l]
    # Info events (a plan received, the listener) stay silent by default.
    assert not [l for l in lines if l.startswith(("Plan received", "Worker server listening"))]


# A token with a blank, a slash and a letter outside ASCII, so that each of
# its encodings differs from it and from the others.
ODD_TOKEN = "s3cret tok/en-\u00e9-4711"
ODD_FORMS = [
    f"x{ODD_TOKEN}y",
    quote(ODD_TOKEN),
    quote(ODD_TOKEN, safe=""),
    quote_plus(ODD_TOKEN),
    quote(ODD_TOKEN).lower(),
]


class FailsWithTheToken:
    _kind = "stateless"

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        raise ValueError("forms: " + ", ".join(ODD_FORMS))


def test_every_form_of_the_token_is_masked_in_the_log(tmp_path):
    with ServedWorker(tmp_path, WORKER_PATH, worker_id="w", token=ODD_TOKEN) as worker:
        worker.health()
        g = Graph()
        g.node("f", FailsWithTheToken())
        g.add_worker(f"ws://127.0.0.1:{worker.port}", token=ODD_TOKEN)
        with pytest.raises(RuntimeError, match="forms: "):
            g.fit([1.0])
        failed = worker.wait_for_line("Plan failed: ")
        lines = worker.stderr_lines()
    assert "forms: x***y, ***, ***, ***, ***" in failed
    for form in ODD_FORMS:
        assert not [l for l in lines if form in l], form
    assert not [l for l in lines if "s3cret" in l]


# A token that JSON and a log line both spell otherwise: a backslash and a tab.
TAB_TOKEN = "tok\\en\twith-tab-4711"


class FailsWithALoneSurrogate:
    _kind = "stateless"

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        raise ValueError(f"boom {TAB_TOKEN} lone\udcff end")


def test_a_filter_error_with_a_lone_surrogate_keeps_its_words_and_hides_the_token(tmp_path):
    with ServedWorker(tmp_path, WORKER_PATH, worker_id="w", token=TAB_TOKEN) as worker:
        worker.health()
        g = Graph()
        g.node("f", FailsWithALoneSurrogate())
        g.add_worker(f"ws://127.0.0.1:{worker.port}", token=TAB_TOKEN)
        with pytest.raises(RuntimeError) as failed:
            g.fit([1.0])
        failed_line = worker.wait_for_line("Plan failed: ")
        lines = worker.stderr_lines()
    assert str(failed.value).startswith("remote: Python error: ValueError: boom *** lone\\udcff end"), str(failed.value)
    assert "boom *** lone\\\\udcff end" in failed_line, failed_line
    for form in (TAB_TOKEN, json.dumps(TAB_TOKEN)[1:-1], "tok\\\\en", "with-tab-4711"):
        assert form not in str(failed.value)
        assert not [l for l in lines if form in l], form


def test_configured_logging_shows_what_it_asks_for(tmp_path):
    script = textwrap.dedent("""
        import logging
        logging.basicConfig(level=logging.INFO, format="LOG %(name)s %(levelname)s %(message)s")
        from vorn import Worker
        Worker(**json.loads(sys.argv[1])).serve()
    """)
    with ServedWorker(tmp_path, WORKER_PATH, script=script, worker_id="w") as worker:
        worker.health()
        g = Graph()
        g.node("s", Scale(2.0))
        g.add_worker(f"ws://127.0.0.1:{worker.port}")
        g.fit([1.0, 2.0])
        assert g.forward([1.0, 2.0]) == [2.0, 4.0]
        worker.wait_for_line("LOG vorn INFO Plan completed successfully")
        lines = worker.stderr_lines()
    assert f"LOG vorn INFO Worker server listening on 0.0.0.0:{worker.port}" in lines
    assert "LOG vorn INFO Plan received: 1 filters, mode=Forward" in lines
    assert not [l for l in lines if " DEBUG " in l]


class Offset:
    def fit(self, x, y=None):
        return {"offset": sum(x) / len(x)}

    def forward(self, x, state):
        return [v - state["offset"] for v in x]


def test_a_healthy_fit_and_forward_warn_of_nothing(tmp_path):
    # The forward sends the fitted state back with its filter: a state that
    # reaches the filter with each command is no reason for a warning.
    with ServedWorker(tmp_path, WORKER_PATH, worker_id="w") as worker:
        worker.health()
        g = Graph()
        g.node("o", Offset())
        g.add_worker(f"ws://127.0.0.1:{worker.port}")
        g.fit([1.0, 3.0])
        assert g.forward([4.0]) == [2.0]
        assert g.forward([6.0]) == [4.0]
        lines = worker.stderr_lines()
    assert not [l for l in lines if "Failed to load state" in l or "Plan failed" in l]


class Exits:
    """Raises, in its fit or its forward, an exit or an interrupt of its own."""

    def __init__(self, how, where):
        self.how = how
        self.where = where

    def _raise(self):
        import sys

        if self.how == "exit":
            sys.exit(3)
        raise KeyboardInterrupt()

    def fit(self, x, y=None):
        if self.where == "fit":
            self._raise()
        return {}

    def forward(self, x, state):
        if self.where == "forward":
            self._raise()
        return x


@pytest.mark.parametrize("where", ["fit", "forward"])
@pytest.mark.parametrize("how, text", [("exit", "SystemExit: 3"), ("interrupt", "KeyboardInterrupt: ")])
def test_a_filters_exit_or_interrupt_is_its_error_not_a_crash(tmp_path, how, text, where):
    with ServedWorker(tmp_path, WORKER_PATH, worker_id="w") as worker:
        worker.health()
        g = Graph()
        g.node("x", Exits(how, where))
        g.add_worker(f"ws://127.0.0.1:{worker.port}")
        with pytest.raises(RuntimeError) as failed:
            g.fit([1.0])
        assert str(failed.value).startswith("remote: Python error: " + text), str(failed.value)
        worker.wait_for_line("Plan failed: ")
        lines = worker.stderr_lines()
    assert not [l for l in lines if "crashed" in l], lines


class HugeError:
    _kind = "stateless"

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        raise ValueError("x" * 5_000_000)


def test_a_huge_filter_error_is_cut_in_the_log_saying_its_length(tmp_path):
    with ServedWorker(tmp_path, WORKER_PATH, worker_id="w") as worker:
        worker.health()
        g = Graph()
        g.node("h", HugeError())
        g.add_worker(f"ws://127.0.0.1:{worker.port}")
        with pytest.raises(RuntimeError):
            g.fit([1.0])
        failed = worker.wait_for_line("Plan failed: ")
        lines = worker.stderr_lines()
    assert max(len(l) for l in lines) < 10_000
    assert "bytes in all)" in failed


# A client in a process of its own, killed while its plan's filter hangs.
HUNG_CLIENT = """
import sys
sys.path.insert(0, sys.argv[1])
from vorn import Graph
from remote_filters import Hang
g = Graph()
g.node("h", Hang(sys.argv[2]))
g.fit([1.0])  # locally, where it returns
g.add_worker(sys.argv[3])
g.forward([1.0])
"""


def test_a_child_ended_on_purpose_is_no_error(tmp_path):
    mark = tmp_path / "hang.pid"
    with ServedWorker(tmp_path, WORKER_PATH, worker_id="w") as worker:
        worker.health()
        client = subprocess.Popen(
            [sys.executable, "-c", HUNG_CLIENT, os.path.dirname(__file__), str(mark), f"ws://127.0.0.1:{worker.port}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + HANG_DEADLINE
            while not (mark.exists() and mark.read_text()) and time.monotonic() < deadline:
                time.sleep(0.05)
            child = int(mark.read_text().split()[0])
            client.kill()
            client.wait(HANG_DEADLINE)
            wait_for(lambda: not running(child), 30)
            # A plan after it: its end is logged by then.
            g = Graph()
            g.node("s", Scale(2.0))
            g.add_worker(f"ws://127.0.0.1:{worker.port}")
            g.fit([1.0])
            assert g.forward([1.0]) == [2.0]
            lines = worker.stderr_lines()
        finally:
            if client.poll() is None:
                client.kill()
    assert not [l for l in lines if "crashed" in l or "failed" in l.lower()], lines


FAKE_OLD_PYTHON = 'case "$1" in -c) printf "3.5\\n/opt/old/bin/python3\\n";; *) echo "Python 3.5.10";; esac\n'


def no_cloudpickle(tmp_path):
    shadow = tmp_path / "shadow"
    shadow.mkdir()
    (shadow / "cloudpickle.py").write_text("raise ImportError('not here')\n")
    return f'PYTHONPATH="{shadow}" exec "{sys.executable}" "$@"\n'


@pytest.mark.parametrize("python3, expected", [
    (lambda tmp: FAKE_OLD_PYTHON,
     [f"Filters will run under 'python3' (/opt/old/bin/python3), Python 3.5, not this worker's Python {OWN}: "
      "clients must run the same minor version as the interpreter of their filters"]),
    (no_cloudpickle,
     [f"Filters will run under 'python3' ({sys.executable}), which cannot import cloudpickle: every plan will "
      "fail to load its filters"]),
    (None, ["Filters will run under 'python3', which cannot be started: "]),
    (lambda tmp: f'exec "{sys.executable}" "$@"\n', []),
], ids=["another-minor", "no-cloudpickle", "missing", "same"])
def test_startup_warns_about_the_interpreter_of_filters(tmp_path, python3, expected):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    if python3 is not None:
        script = bin_dir / "python3"
        script.write_text("#!/bin/sh\n" + python3(tmp_path))
        script.chmod(0o755)
    with ServedWorker(tmp_path, bin_dir, worker_id="w") as worker:
        worker.health()
        lines = worker.stderr_lines()
    assert lines[1].startswith("Capabilities: ")
    warnings = [l for l in lines if l.startswith("Filters will run under")]
    assert len(warnings) == len(expected), lines
    for line, start in zip(warnings, expected):
        assert line.startswith(start), line


EXIT_WHILE_LOGGING = textwrap.dedent("""
    import logging, re, sys, threading, time, urllib.request
    from vorn import Graph, Worker

    logging.basicConfig(level=logging.DEBUG, format="LOG %(message)s")
    threading.Thread(target=Worker(port=0, worker_id="w").serve, daemon=True).start()
    # The port the system picked, from the start-up line in our standard
    # error (a file).
    port = None
    for _ in range(300):
        with open("/proc/self/fd/2", errors="replace") as err:
            found = re.search(r"starting on port (\\d+)", err.read())
        if found:
            port = int(found.group(1))
            break
        time.sleep(0.1)
    for _ in range(300):
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=1).read()
            break
        except OSError:
            time.sleep(0.1)

    class Double:
        _kind = "stateless"
        def fit(self, x, y=None):
            return {}
        def forward(self, x, state):
            return [2 * v for v in x]

    forwarding = threading.Event()

    def busy():
        g = Graph()
        g.node("d", Double())
        g.add_worker(f"ws://127.0.0.1:{port}")
        g.fit([1.0])
        while True:
            g.forward([1.0, 2.0])
            forwarding.set()

    threading.Thread(target=busy, daemon=True).start()
    # Plans keep coming once the first forward is back.
    assert forwarding.wait(30)
    print("EXITING", flush=True)
""")


def test_interpreter_exit_while_the_worker_logs_from_its_threads(tmp_path):
    """The worker serves from a daemon thread and logs every step (debug on)
    while plans keep coming; the interpreter exits under it and the process
    ends."""
    env = dict(os.environ, PATH=WORKER_PATH, TMPDIR=str(tmp_path))
    err_path = tmp_path / "stderr"
    with open(err_path, "wb") as err:
        done = subprocess.run([sys.executable, "-c", EXIT_WHILE_LOGGING], env=env,
                              stdout=subprocess.PIPE, stderr=err, text=True, timeout=HANG_DEADLINE)
    stderr = err_path.read_text(errors="replace")
    assert done.returncode == 0, stderr[-2000:]
    assert done.stdout.strip().endswith("EXITING")
    assert "LOG Plan received: 1 filters, mode=Forward" in stderr
