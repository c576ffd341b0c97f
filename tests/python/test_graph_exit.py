"""Interpreter exit with daemon threads inside our calls: the process ends
promptly, as plain Python does with daemon threads, and without a crash, whether
the thread is blocked in a filter, runs a nested forward on another graph, sits
in an event callback, or wakes up while the interpreter is being torn down."""

import subprocess
import sys
import textwrap
import time

import pytest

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
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    ended = time.monotonic()
    assert done.returncode == 0, done.stdout + done.stderr
    words = done.stdout.split()
    assert words[:2] == ["main", "done"] and len(words) == 3, done.stdout
    assert "Fatal Python error" not in done.stderr and "terminate called" not in done.stderr, done.stderr
    # A bound against waiting for the threads, which never end of themselves.
    elapsed = ended - float(words[2])
    assert elapsed < 20, f"exit took {elapsed:.1f} s"


def test_exit_code_of_sys_exit_is_kept_with_a_daemon_thread_inside():
    script = PRELUDE + "g = graph(Naps()); in_daemon(lambda: g.run())\nsys.exit(7)\n"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 7, done.stderr
