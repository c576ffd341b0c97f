"""A served worker's children die with it: killed outright (SIGKILL), it
leaves no child behind, not even one inside a filter that never returns,
whether it serves the worker's first plan or a later one; nor does a process such a
filter started, nor one a plan's filter started once the plan is over."""

import os
import subprocess

import pytest
import sys

from processes import HANG_DEADLINE, kill, parent, running, wait_for
from remote_filters import Mean, Sleeper
from served_worker import ServedWorker
from vorn import Graph

WORKER_PATH = os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", "")

# The client runs in a process of its own: it waits for an answer that never comes.
CLIENT = """
import sys
sys.path.insert(0, sys.argv[1])
from vorn import Graph
from remote_filters import Hang, Mean, Sleeper
if sys.argv[4] == "warm":
    w = Graph()
    w.node("m", Mean())
    w.fit([1.0, 3.0])
    w.add_worker(sys.argv[3])
    assert w.forward([4.0]) == [2.0]
g = Graph()
g.node("h", Hang(sys.argv[2], sleeper=True))
g.fit([1.0])  # locally, where it returns
g.add_worker(sys.argv[3])
g.forward([1.0])
"""


@pytest.mark.parametrize("first", ["cold", "warm"])
def test_killing_the_worker_ends_a_child_stuck_in_a_filter(tmp_path, first):
    mark = tmp_path / "hang.pid"
    with ServedWorker(tmp_path, WORKER_PATH, worker_id="doomed") as w:
        w.health()
        client = subprocess.Popen(
            [sys.executable, "-c", CLIENT, os.path.dirname(__file__), str(mark), f"ws://127.0.0.1:{w.port}", first],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            assert wait_for(lambda: mark.exists() and mark.read_text(), 60)
            child, sleeper = map(int, mark.read_text().split())
            assert running(child) and running(sleeper)
            # Even the worker's first plan gets a child forked by the fork
            # server, which ends the children's process groups when the
            # worker goes.
            assert parent(child) != w.proc.pid, "the child was not forked"
            w.proc.kill()
            w.proc.wait(HANG_DEADLINE)
            assert wait_for(lambda: not running(child), 10), "the child outlived its worker"
            assert wait_for(lambda: not running(sleeper), 10), "what the filter started outlived the worker"
            # The client learns that its worker has gone.
            assert client.wait(HANG_DEADLINE) != 0
        finally:
            if client.poll() is None:
                client.kill()
            client.wait(HANG_DEADLINE)


@pytest.mark.parametrize("first", ["cold", "warm"])
def test_what_a_filter_starts_ends_with_its_plan(tmp_path, first):
    with ServedWorker(tmp_path, WORKER_PATH, worker_id="tidy") as w:
        w.health()
        address = f"ws://127.0.0.1:{w.port}"
        if first == "warm":
            m = Graph()
            m.node("m", Mean())
            m.fit([1.0, 3.0])
            m.add_worker(address)
            assert m.forward([4.0]) == [2.0]
        # Fitted and run on the worker only: locally its sleeps would be this
        # process's own.
        g = Graph()
        g.node("s", Sleeper())
        g.add_worker(address)
        g.fit([1.0])
        sleeper = int(g.forward([1.0])[0])
        try:
            assert wait_for(lambda: not running(sleeper), 10), "what the filter started outlived its plan"
        finally:
            if running(sleeper):
                kill(sleeper)
