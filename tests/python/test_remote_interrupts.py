"""Ctrl-C ends calls that wait with the interpreter lock released: a remote
forward (streamed or not) whose filter never returns, Worker.serve(), and
local parallel branches (no further node starts; running filters finish).
Each runs in a child that sets its own SIGINT handler (a shell that ignores
SIGINT would hand that on), and every wait has a time-out."""

import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from vorn import Graph

from hung_clients import hung_client, seconds_until_gone
from remote_filters import Mean, Scale
from served_worker import ServedWorker
from processes import HANG_DEADLINE

WORKER_PATH = os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", "")

# What the worker promises within about a second (a stream's child gone once
# its client has, serve() stopped during a hung plan) is checked against ten
# times that, counted from the signal: a loaded machine cannot break it, and
# it is still a third of the 30 s an orphaned stream waits. The figures are
# printed here and measured by bench/interrupt_bench.py.
WITHIN_A_SECOND = 10


def interrupted_after(proc):
    """Sends SIGINT to a client whose remote filter has started; returns the
    seconds until the client caught KeyboardInterrupt."""
    try:
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=HANG_DEADLINE)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(HANG_DEADLINE)
    assert proc.returncode == 0, out + err
    word, caught = out.split()
    assert word == "interrupted"
    return float(caught) - sent


@pytest.mark.parametrize("mode", ["dispatch", "stream"])
def test_ctrl_c_ends_a_remote_forward_whose_filter_never_returns(tmp_path, mode):
    with ServedWorker(tmp_path, WORKER_PATH, worker_id="stuck") as worker:
        worker.health()
        proc, _ = hung_client(tmp_path, worker, mode)
        # Well inside the 30 s a stuck call used to keep waiting.
        assert interrupted_after(proc) < 10


SERVE = textwrap.dedent(
    """
    import re, signal, socket, sys, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from vorn import Worker
    options = json.loads(sys.argv[1])
    try:
        Worker(**options).serve()
    except KeyboardInterrupt:
        caught = time.monotonic()
        # The server is down: its port (named in the start-up line of our
        # standard error, a file) can be bound again.
        with open("/proc/self/fd/2", errors="replace") as err:
            port = int(re.search(r"starting on port (\\d+)", err.read()).group(1))
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", port))
        print("interrupted", caught, file=sys.stderr, flush=True)
        sys.exit(0)
    print("returned", file=sys.stderr, flush=True)
    sys.exit(1)
    """
)


def test_ctrl_c_shuts_serve_down(tmp_path):
    with ServedWorker(tmp_path, WORKER_PATH, script=SERVE, worker_id="w") as worker:
        worker.health()
        sent = time.monotonic()
        worker.proc.send_signal(signal.SIGINT)
        assert worker.proc.wait(HANG_DEADLINE) == 0, worker.stderr_lines()
        line = worker.wait_for_line("interrupted")
        assert float(line.split()[1]) - sent < 10
        assert not any(line.startswith("Worker server failed") for line in worker.stderr_lines())


PARALLEL = textwrap.dedent(
    """
    import os, signal, sys, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from vorn import Graph

    def say(line):
        # One write per line: branch threads print side by side.
        sys.stdout.write(line + "\\n")
        sys.stdout.flush()

    class Step:
        _kind = "stateless"

        def __init__(self, name, seconds):
            self.name, self.seconds = name, seconds

        def fit(self, x, y):
            return {}

        def forward(self, x, state):
            say("start " + self.name)
            if self.seconds:
                # Running until the test has sent its signal (however late a
                # loaded machine lets it), then long enough for the run to see it.
                while not os.path.exists(sys.argv[1]):
                    time.sleep(0.01)
                time.sleep(self.seconds)
            say("end " + self.name)
            return [1.0]

    g = Graph()
    # Three seconds for the run to see the signal: a loaded machine's late
    # check cannot let "first" end and "second" start before it.
    g.node("slow", Step("slow", 3.0))  # two roots: two parallel branches
    g.node("first", Step("first", 3.0))
    g.node("second", Step("second", 0))
    g.edge("first", "second")
    try:
        g.run()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(0)
    print("returned", flush=True)
    sys.exit(1)
    """
)


def test_ctrl_c_during_parallel_branches_starts_no_further_node(tmp_path):
    sent = tmp_path / "sent"
    proc = subprocess.Popen([sys.executable, "-c", PARALLEL, str(sent)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    # Lines as they come (both branches may print theirs in one read).
    lines = queue.Queue()
    reader = threading.Thread(target=lambda: [lines.put(line.strip()) for line in proc.stdout], daemon=True)
    reader.start()
    try:
        started = {lines.get(timeout=HANG_DEADLINE), lines.get(timeout=HANG_DEADLINE)}
        assert started == {"start slow", "start first"}
        proc.send_signal(signal.SIGINT)
        sent.touch()
        proc.wait(timeout=HANG_DEADLINE)
        reader.join(timeout=HANG_DEADLINE)
        err = proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(HANG_DEADLINE)
    out = []
    while not lines.empty():
        out.append(lines.get())
    assert proc.returncode == 0, "\n".join(out) + err
    # The running filters finish; the node after one of them never starts.
    assert sorted(out) == ["end first", "end slow", "interrupted"]


def test_ctrl_c_on_a_streaming_client_frees_its_workers_child(tmp_path):
    with ServedWorker(tmp_path, WORKER_PATH, worker_id="w") as worker:
        worker.health()
        proc, child = hung_client(tmp_path, worker, "stream")
        try:
            proc.send_signal(signal.SIGINT)
            took = seconds_until_gone(child, 30)
            out, err = proc.communicate(timeout=HANG_DEADLINE)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(HANG_DEADLINE)
        assert out.split()[:1] == ["interrupted"], out + err
        # Ten minutes before the stream's chunk was abandoned with its connection.
        assert took is not None and took < WITHIN_A_SECOND, took
        print(f"[figure] worker's child gone {took * 1000:.0f} ms after the streaming client's Ctrl-C")
        assert worker.health() == 200


def close_waits(port):
    """The worker's connections on `port` that their peer has closed and the
    worker has not (CLOSE-WAIT, state 08 in /proc/net/tcp)."""
    with open("/proc/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return [r for r in rows if int(r[1].split(":")[1], 16) == port and r[3] == "08"]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGKILL], ids=["ctrl-c", "kill-9"])
def test_a_streaming_client_gone_with_its_chunks_queued_frees_its_workers_child(tmp_path, sig):
    with ServedWorker(tmp_path, WORKER_PATH, worker_id="w") as worker:
        worker.health()
        # Its chunks and end are sent by the time chunk 0 has reached the
        # filter (the child starts after them); most wait unread behind it.
        proc, child = hung_client(tmp_path, worker, "stream-queued")
        try:
            proc.send_signal(sig)
            took = seconds_until_gone(child, 30)
            proc.communicate(timeout=HANG_DEADLINE)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(HANG_DEADLINE)
        # Never, while the worker read no further than the queued frames.
        assert took is not None and took < WITHIN_A_SECOND, took
        print(f"[figure] worker's child gone {took * 1000:.0f} ms after the client's {sig.name}")
        deadline = time.monotonic() + WITHIN_A_SECOND
        while close_waits(worker.port):
            assert time.monotonic() < deadline, close_waits(worker.port)
            time.sleep(0.01)
        assert worker.health() == 200


def test_a_hung_streamed_filter_holds_up_no_other_clients_stream_or_fit(tmp_path):
    with ServedWorker(tmp_path, WORKER_PATH, worker_id="w") as worker:
        worker.health()
        proc, child = hung_client(tmp_path, worker, "stream")
        try:
            # Every other client's stream and fit used to wait behind the hung chunk.
            g = Graph()
            g.node("mean", Mean())
            g.node("scale", Scale(2.0))
            g.edge("mean", "scale")
            g.add_worker(f"ws://127.0.0.1:{worker.port}")
            g.fit([1.0, 2.0, 6.0])
            assert g.forward([3.0, 4.0, 9.0], stream=True, chunk_size=1) == [0.0, 2.0, 12.0]
            assert g.forward([3.0]) == [0.0]
            assert proc.poll() is None, "the hung client is still waiting"
            proc.send_signal(signal.SIGINT)
            assert seconds_until_gone(child, 30) is not None
            proc.communicate(timeout=HANG_DEADLINE)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(HANG_DEADLINE)


def test_ctrl_c_on_serve_during_a_hung_plan_answers_its_client_and_stops(tmp_path):
    with ServedWorker(tmp_path, WORKER_PATH, script=SERVE, worker_id="w") as worker:
        worker.health()
        proc, child = hung_client(tmp_path, worker, "dispatch")
        try:
            sent = time.monotonic()
            worker.proc.send_signal(signal.SIGINT)
            assert worker.proc.wait(HANG_DEADLINE) == 0, worker.stderr_lines()
            out, err = proc.communicate(timeout=HANG_DEADLINE)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(HANG_DEADLINE)
        stopped = float(worker.wait_for_line("interrupted").split()[1]) - sent
        # serve() used to wait for the running plan: forever for a hung one.
        assert stopped < WITHIN_A_SECOND, stopped
        print(f"[figure] serve() stopped {stopped * 1000:.0f} ms after Ctrl-C during a hung plan")
        assert out.startswith("failed:") and "worker shutting down" in out, out + err
        assert seconds_until_gone(child, 10) is not None
