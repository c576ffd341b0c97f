"""Ctrl-C ends calls that wait with the interpreter lock released: a remote
forward (streamed or not) whose filter never returns, Worker.serve(), and
local parallel branches (no further node starts; running filters finish).
Each runs in a child that sets its own SIGINT handler (a shell that ignores
SIGINT would hand that on), and every wait has a time-out."""

import os
import queue
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from served_worker import ServedWorker

WORKER_PATH = os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", "")

CLIENT = textwrap.dedent(
    """
    import signal, sys, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from vorn import Graph

    class Stuck:
        _kind = "stateless"

        def fit(self, x, y):
            return {}

        def forward(self, x, state):
            # Never returns while its worker lives (the fit's own forward of one value does).
            import os, time
            parent = os.getppid()
            while len(x) > 1 and os.getppid() == parent:
                time.sleep(0.1)
            return x

    g = Graph()
    g.node("stuck", Stuck())
    g.add_worker(sys.argv[1])
    g.fit([1.0])
    print("calling", flush=True)
    try:
        g.forward([1.0, 2.0], stream=sys.argv[2] == "stream")
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
        sys.exit(0)
    print("returned", flush=True)
    sys.exit(1)
    """
)


def read_line(proc, timeout):
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    return proc.stdout.readline().strip() if ready else None


def interrupted_after(proc, wait_before):
    """Sends SIGINT once the child has been waiting `wait_before` seconds;
    returns the seconds until it caught KeyboardInterrupt."""
    try:
        assert read_line(proc, 60) == "calling"
        time.sleep(wait_before)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
    assert proc.returncode == 0, out + err
    word, caught = out.split()
    assert word == "interrupted"
    return float(caught) - sent


@pytest.mark.parametrize("mode", ["dispatch", "stream"])
def test_ctrl_c_ends_a_remote_forward_whose_filter_never_returns(tmp_path, mode):
    with ServedWorker(tmp_path, WORKER_PATH, worker_id="stuck") as worker:
        worker.health()
        proc = subprocess.Popen(
            [sys.executable, "-c", CLIENT, f"ws://127.0.0.1:{worker.port}", mode],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        # Well inside the 30 s a stuck call used to keep waiting.
        assert interrupted_after(proc, 1.0) < 10


SERVE = textwrap.dedent(
    """
    import signal, socket, sys, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from vorn import Worker
    options = json.loads(sys.argv[1])
    try:
        Worker(**options).serve()
    except KeyboardInterrupt:
        caught = time.monotonic()
        # The server is down: its port can be bound again.
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", options["port"]))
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
        assert worker.proc.wait(30) == 0, worker.stderr_lines()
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
    g.node("slow", Step("slow", 1.0))  # two roots: two parallel branches
    g.node("first", Step("first", 1.0))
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
        started = {lines.get(timeout=60), lines.get(timeout=60)}
        assert started == {"start slow", "start first"}
        proc.send_signal(signal.SIGINT)
        sent.touch()
        proc.wait(timeout=30)
        reader.join(timeout=30)
        err = proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
    out = []
    while not lines.empty():
        out.append(lines.get())
    assert proc.returncode == 0, "\n".join(out) + err
    # The running filters finish; the node after one of them never starts.
    assert sorted(out) == ["end first", "end slow", "interrupted"]
