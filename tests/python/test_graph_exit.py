"""Interpreter exit with daemon threads inside our calls: the process ends
promptly, as plain Python does with daemon threads, and without a crash, whether
the thread is blocked in a filter, runs a nested forward on another graph, sits
in an event callback, or wakes up while the interpreter is being torn down."""

import subprocess
import sys
import textwrap
import time

import pytest
from processes import HANG_DEADLINE

PRELUDE = textwrap.dedent(
    """
    import queue, sys, threading, time
    import vorn

    started = threading.Event()

    def main():
        # Filters are pickled when added: they reach the event and the graphs
        # of this script through the module, not by reference.
        return sys.modules["__main__"]

    class Blocks:
        '''Signals that it runs, then blocks for good on an empty queue.'''
        _kind = "stateless"
        def fit(self, x, y):
            return None
        def forward(self, x, state):
            main().started.set()
            queue.Queue().get()

    class Naps:
        '''Signals that it runs, then keeps waking up from short sleeps.'''
        _kind = "stateless"
        def fit(self, x, y):
            return None
        def forward(self, x, state):
            main().started.set()
            while True:
                time.sleep(0.01)

    class Nested:
        '''Runs another graph from inside its own forward.'''
        _kind = "stateless"
        def fit(self, x, y):
            return None
        def forward(self, x, state):
            return main().inner.run()

    class Quick:
        _kind = "stateless"
        def fit(self, x, y):
            return None
        def forward(self, x, state):
            return x

    def graph(*filters):
        g = vorn.Graph()
        for f in filters:
            g.node(f)
        return g

    def in_daemon(fn):
        threading.Thread(target=fn, daemon=True).start()
        assert started.wait(30), "the filter never ran"
    """
)

SCENARIOS = {
    "filter blocked on a queue": "g = graph(Blocks()); in_daemon(lambda: g.run())",
    "filter waking from sleeps": "g = graph(Naps()); in_daemon(lambda: g.run())",
    "parallel branches blocked and napping": "g = graph(Blocks(), Naps()); in_daemon(lambda: g.run())",
    "filter running forward on another graph": (
        "inner = graph(Naps()); outer = graph(Nested()); in_daemon(lambda: outer.run())"
    ),
    "filter running forward on a blocked graph": (
        "inner = graph(Blocks()); outer = graph(Nested()); in_daemon(lambda: outer.run())"
    ),
    "event callback running forward on another graph": textwrap.dedent(
        """
        inner = graph(Naps())
        watched = vorn.Graph()
        watched.node(Quick())
        watched.on_event(lambda event: inner.run())
        watched.fit([1.0])
        assert started.wait(30), "the callback never ran the inner graph"
        """
    ),
    "event callback blocked": textwrap.dedent(
        """
        watched = vorn.Graph()
        watched.node(Quick())
        def on_event(event):
            started.set()
            queue.Queue().get()
        watched.on_event(on_event)
        watched.fit([1.0])
        assert started.wait(30), "the callback never ran"
        """
    ),
}


@pytest.mark.parametrize("body", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_exit_does_not_wait_for_daemon_threads_inside_our_calls(body):
    # The script says when its main part is done (one clock for the whole
    # machine): the exit is timed from there, not from the interpreter's start.
    script = PRELUDE + body + "\nprint('main done', time.monotonic(), flush=True)\n"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=HANG_DEADLINE)
    ended = time.monotonic()
    assert done.returncode == 0, done.stdout + done.stderr
    words = done.stdout.split()
    assert words[:2] == ["main", "done"] and len(words) == 3, done.stdout
    assert "Fatal Python error" not in done.stderr and "terminate called" not in done.stderr, done.stderr
    # A bound against waiting for the threads, which never end of themselves.
    elapsed = ended - float(words[2])
    assert elapsed < 20, f"exit took {elapsed:.1f} s"


# Daemon threads that are inside one of our calls, in Python code that the call
# called (the filter being pickled, fitted or run, a trial), or waiting on a
# worker, when the main thread returns. The interpreter ends such a thread as
# soon as it wants the interpreter lock back: the process must still end as
# plain Python ends with daemon threads, with status 0 and a quiet stderr.
CALLS_PRELUDE = PRELUDE + textwrap.dedent(
    """
    import base64, hashlib, socket

    arrived = set()
    arrival = threading.Condition()

    def signal(who):
        '''Says that `who` is inside a call.'''
        with arrival:
            arrived.add(who)
            arrival.notify_all()

    def in_daemons(n, fn):
        '''Runs fn on n daemon threads; returns once n of them signalled.'''
        for _ in range(n):
            threading.Thread(target=fn, daemon=True).start()
        with arrival:
            assert arrival.wait_for(lambda: len(arrived) >= n, 30), "the calls never signalled"

    class SignalsWhenPickled:
        '''node() pickles it: its state is read inside that call.'''
        _kind = "stateless"
        def __init__(self):
            self.scale = 2
        def __getstate__(self):
            main().signal(threading.get_ident())
            return self.__dict__
        def fit(self, x, y):
            return None
        def forward(self, x, state):
            return x

    class Dozes:
        '''A number that signals when it is read, then never finishes.'''
        def __float__(self):
            main().signal(threading.get_ident())
            while True:
                time.sleep(0.001)

    class FitsADozingState:
        '''Its state is held by the call alone while it is read.'''
        def fit(self, x, y):
            return [main().Dozes()]
        def forward(self, x, state):
            return x

    def silent_peer():
        '''A WebSocket peer that takes the handshake and every frame, and never
        answers; a connection that sent a frame signals.'''
        server = socket.create_server(("127.0.0.1", 0))
        def serve(conn):
            request = b""
            while b"\\r\\n\\r\\n" not in request:
                request += conn.recv(4096)
            key = [line.split(b":", 1)[1].strip() for line in request.split(b"\\r\\n")
                   if line.lower().startswith(b"sec-websocket-key:")][0]
            accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\\r\\nUpgrade: websocket\\r\\n"
                         b"Connection: Upgrade\\r\\nSec-WebSocket-Accept: " + accept + b"\\r\\n\\r\\n")
            while conn.recv(65536):
                signal(conn)
        def accept():
            while True:
                conn, _ = server.accept()
                threading.Thread(target=serve, args=(conn,), daemon=True).start()
        threading.Thread(target=accept, daemon=True).start()
        return "ws://127.0.0.1:%d" % server.getsockname()[1]
    """
)

CALLS = {
    "node": textwrap.dedent(
        """
        def add_nodes():
            g = vorn.Graph()
            while True:
                g.node(SignalsWhenPickled())
        in_daemons(THREADS, add_nodes)
        """
    ),
    "local fit": textwrap.dedent(
        """
        def fit():
            g = graph(Quick(), FitsADozingState())
            g.edge("quick", "fits_a_dozing_state")
            g.fit([[1.0, 2.0], [3.0, 4.0]])
        in_daemons(THREADS, fit)
        """
    ),
    "remote fit to a silent peer": textwrap.dedent(
        """
        peer = silent_peer()
        def fit():
            g = graph(Quick())
            g.add_worker(peer)
            g.fit([[1.0, 2.0]])
        in_daemons(THREADS, fit)
        """
    ),
    "stream to a silent peer": textwrap.dedent(
        """
        peer = silent_peer()
        def stream():
            g = graph(Quick())
            g.fit([[1.0, 2.0]])
            g.add_worker(peer)
            g.forward([[1.0, 2.0]] * 8, stream=True, chunk_size=2)
        in_daemons(THREADS, stream)
        """
    ),
    "study": textwrap.dedent(
        """
        def trial(params):
            return {"score": Dozes()}
        def study():
            space = [{"type": "float", "name": "x", "low": 0.0, "high": 1.0}]
            vorn.Study("s", space, "random", 10**9, [("score", "minimize")]).run(trial)
        in_daemons(THREADS, study)
        """
    ),
}


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("body", CALLS.values(), ids=CALLS.keys())
def test_exit_is_clean_with_daemon_threads_inside_calls_into_python(body, threads):
    script = CALLS_PRELUDE + f"THREADS = {threads}\n" + body + "print('main done', flush=True)\n"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=HANG_DEADLINE)
    assert (done.returncode, done.stdout, done.stderr) == (0, "main done\n", "")


def test_exit_code_of_sys_exit_is_kept_with_a_daemon_thread_inside():
    script = PRELUDE + "g = graph(Naps()); in_daemon(lambda: g.run())\nsys.exit(7)\n"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=HANG_DEADLINE)
    assert done.returncode == 7, done.stderr
