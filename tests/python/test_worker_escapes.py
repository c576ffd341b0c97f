"""What a filter starts on a worker ends with its plan, however it was
started (plainly, or in a process group of its own) and however the plan
ends: it returns; the worker is killed by its pid (SIGKILL, SIGTERM); the
worker's whole process group is killed or hung up (a closed terminal); the
template or fork server the plan's child came from is killed during the
plan. A process in a session of its own is left alone, as the README says:
a filter may start a service on purpose."""

import json
import os
import signal
import sys
import threading
import time

import pytest

from escape_filters import Escapees, Where
from processes import HANG_DEADLINE, kill, parent, running, wait_for
from served_worker import ServedWorker
from vorn import Graph

WORKER_PATH = os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", "")

# How a filter's processes were started, and whether each must end.
MUST_END = {"plain": True, "group": True, "session": False}


def on_worker(filt, address):
    g = Graph()
    g.node("f", filt)
    g.add_worker(address)
    return g


def warm_template(address, worker, timeout=HANG_DEADLINE):
    """Runs plans of the filters' key until one's child comes from a template
    (its parent is not the fork server, whose parent is the worker)."""
    g = on_worker(Where(), address)
    g.fit([1.0])
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        _, ppid, _ = g.forward([1.0])
        if parent(int(ppid)) != worker:
            return
        time.sleep(0.1)
    raise AssertionError("no template for the key")


def end_it(end, worker, child):
    """Ends the plan of `child` (served by `worker`) the way `end` says."""
    if end == "plan returns":
        return
    if end == "worker SIGKILL":
        os.kill(worker, signal.SIGKILL)
    elif end == "worker SIGTERM":
        os.kill(worker, signal.SIGTERM)
    elif end == "group SIGKILL":
        os.killpg(worker, signal.SIGKILL)
    elif end == "group SIGHUP":
        os.killpg(worker, signal.SIGHUP)
    else:
        server = parent(child)
        assert server is not None, "the plan's child ended before its plan"
        came_from_template = parent(server) != worker
        assert came_from_template == (end == "template killed"), "the child came from the wrong kind of parent"
        kill(server)


ENDS = ["plan returns", "worker SIGKILL", "worker SIGTERM", "group SIGKILL", "group SIGHUP",
        "template killed", "fork server killed"]


@pytest.mark.parametrize("end", ENDS)
def test_what_a_filter_starts_ends_however_its_plan_ends(tmp_path, monkeypatch, end):
    # The filters' environment fails at once (no index): they run on the
    # worker's own interpreter, keyed by their requirements all the same.
    monkeypatch.setenv("PIP_NO_INDEX", "1")
    mark = tmp_path / "pids.json"
    pids = {}
    errors = []
    with ServedWorker(tmp_path, WORKER_PATH, own_session=True, worker_id="escapes") as w:
        w.health()
        address = f"ws://127.0.0.1:{w.port}"
        if end == "template killed":
            warm_template(address, w.proc.pid)
        g = on_worker(Escapees(str(mark), hang=end != "plan returns"), address)

        def fit():
            try:
                g.fit([1.0])
            except RuntimeError as e:
                errors.append(e)

        client = threading.Thread(target=fit, daemon=True)
        client.start()
        try:
            assert wait_for(mark.exists, 60), w.stderr_lines()
            pids = json.loads(mark.read_text())
            end_it(end, w.proc.pid, pids["child"])
            for how, must_end in MUST_END.items():
                if must_end:
                    assert wait_for(lambda: not running(pids[how]), 20), f"a process started {how} outlived its plan"
            assert running(pids["session"]), "a process in a session of its own is left alone"
        finally:
            for pid in pids.values():
                kill(pid)
    client.join(HANG_DEADLINE)
    assert not client.is_alive()
