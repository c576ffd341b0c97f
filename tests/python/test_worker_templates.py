"""Templates of a served worker for plans that name no requirement: a filter
whose module imports nothing at its top but imports its library inside
forward gets a template that imported the library, so that later plans do
not import it again; a library whose allocator would start a thread at
import (pyarrow's, which pandas loads) still gets a template, which runs one
thread; a template that stops answering is retired, and said to be."""

import os
import signal
import sys
import time

import pytest

from lazy_filters import ImportsInForward
from processes import HANG_DEADLINE, parent
from served_worker import ServedWorker
from vorn import Graph

WORKER_PATH = os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", "")


def templated_child(worker, library, timeout=HANG_DEADLINE):
    """Runs plans of a filter that imports `library` inside forward until
    one's child comes from a template (its parent is not the fork server,
    whose parent is the worker); that child's parent and whether the library
    was imported before the plan."""
    g = Graph()
    g.node("f", ImportsInForward(library))
    g.add_worker(f"ws://127.0.0.1:{worker.port}")
    g.fit([1.0])
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        _, ppid, before = g.forward([1.0])
        if parent(int(ppid)) != worker.proc.pid:
            return int(ppid), before
        time.sleep(0.1)
    raise AssertionError(f"no template for plans importing {library}: {worker.stderr_lines()}")


def test_a_library_imported_inside_forward_without_requirements_is_in_the_template(tmp_path):
    with ServedWorker(tmp_path, WORKER_PATH, worker_id="lazy") as w:
        w.health()
        _, before = templated_child(w, "msgpack")
        assert before == 1.0, "the plan's child imported msgpack itself"


def test_pandas_with_pyarrow_gets_a_template_of_one_thread(tmp_path):
    pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    with ServedWorker(tmp_path, WORKER_PATH, worker_id="pandas") as w:
        w.health()
        template, before = templated_child(w, "pandas")
        assert before == 1.0, "the plan's child imported pandas itself"
        assert len(os.listdir(f"/proc/{template}/task")) == 1
        assert "pyarrow" in open(f"/proc/{template}/maps").read(), "pandas loaded no pyarrow in the template"


def test_a_template_that_stops_answering_is_logged_as_retired(tmp_path):
    # A stopped template does not answer the fork of its next spare: it is
    # retired (it runs on; the plans in its children run to their end), and
    # the operator once read that it was "lost".
    with ServedWorker(tmp_path, WORKER_PATH, worker_id="stopped-template") as w:
        w.health()
        template, _ = templated_child(w, "msgpack")
        # Signalled through a pidfd: retired with no plan in its children, it
        # is ended, and its pid may be another process's by the time it is
        # resumed.
        pidfd = os.pidfd_open(template)
        signal.pidfd_send_signal(pidfd, signal.SIGSTOP)
        try:
            g = Graph()
            g.node("f", ImportsInForward("msgpack"))
            g.add_worker(f"ws://127.0.0.1:{w.port}")
            g.fit([1.0])
            deadline = time.monotonic() + HANG_DEADLINE
            retired = []
            while not retired and time.monotonic() < deadline:
                g.forward([1.0])  # served all the same
                retired = [l for l in w.stderr_lines() if l.startswith("template for python3 retired: ")]
                time.sleep(0.2)
            lines = w.stderr_lines()
        finally:
            try:
                signal.pidfd_send_signal(pidfd, signal.SIGCONT)
            except ProcessLookupError:
                pass  # ended, as a retired template without plans is
            os.close(pidfd)
    assert retired == ["template for python3 retired: template (python3) did not answer a fork within 3000 ms "
                       "(stopped or wedged); it forks nothing more and the plans in its children run to their "
                       "end"], lines
    assert not [l for l in lines if " lost: " in l], lines
