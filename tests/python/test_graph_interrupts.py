"""KeyboardInterrupt and SystemExit inside a local fit, forward or run: raised in
a filter's fit or forward, or while a value converts, they stop the plan and
reach the caller as the very exception raised; other exceptions keep their
RuntimeError texts."""

import re
import subprocess
import sys
import textwrap

import pytest

from vorn import Graph

from graph_filters import Identity, Recorder
from processes import HANG_DEADLINE

INTERRUPTS = [lambda: KeyboardInterrupt("ctrl-c"), lambda: SystemExit(3)]


class Raiser:
    """Raises the given exception from fit or forward (or returns a value
    whose conversion raises it)."""

    def __init__(self, exc, where):
        self._exc = exc
        self._where = where
        self._calls = 0

    def fit(self, x, y):
        if self._where == "fit":
            raise self._exc
        return [0.0]

    def forward(self, x, state):
        self._calls += 1
        if self._where == "forward":
            raise self._exc
        if self._where == "output":
            return [1.0, Floaty(self._exc)]
        return x


class Floaty:
    """A number whose conversion raises."""

    def __init__(self, exc):
        self._exc = exc

    def __float__(self):
        raise self._exc


class StatelessRaiser(Raiser):
    _kind = "stateless"


def call(g, method):
    if method == "fit":
        return g.fit([1.0, 2.0])
    if method == "forward":
        return g.forward([1.0, 2.0])
    return g.run()


CASES = [
    ("fit", "fit"),
    ("fit", "forward"),
    ("fit", "output"),
    ("forward", "forward"),
    ("forward", "output"),
    ("run", "forward"),
    ("run", "output"),
]


@pytest.mark.parametrize("make", INTERRUPTS, ids=["KeyboardInterrupt", "SystemExit"])
@pytest.mark.parametrize("method,where", CASES)
def test_interrupt_in_a_filter_propagates_as_itself(method, where, make):
    exc = make()
    g = Graph()
    g.node("first", Recorder())
    raiser = Raiser(exc, where) if method != "run" else StatelessRaiser(exc, where)
    g.node("bad", raiser)
    g.edge("first", "bad")
    if method == "forward":
        raiser._where = None
        g.fit([1.0, 2.0])
        raiser._where = where
    with pytest.raises(type(exc)) as info:
        call(g, method)
    assert info.value is exc
    # Nothing is left pending: the graph works again.
    raiser._where = None
    call(g, method)


@pytest.mark.parametrize("make", INTERRUPTS, ids=["KeyboardInterrupt", "SystemExit"])
@pytest.mark.parametrize("method", ["fit", "forward"])
def test_interrupt_while_converting_the_input_propagates_as_itself(method, make):
    exc = make()
    g = Graph()
    g.node("id", Identity())
    g.fit([1.0])
    with pytest.raises(type(exc)) as info:
        getattr(g, method)([[1.0, 2.0], [3.0, Floaty(exc)]])
    assert info.value is exc


def test_interrupt_in_one_branch_wins_over_a_failure_in_an_earlier_one():
    exc = KeyboardInterrupt()
    g = Graph()
    g.node("a_fails", StatelessRaiser(ValueError("plain"), "forward"))
    interrupted = StatelessRaiser(exc, "forward")
    g.node("b_interrupts", interrupted)  # two roots: two parallel branches
    with pytest.raises(KeyboardInterrupt) as info:
        g.run()
    assert info.value is exc
    assert interrupted._calls == 1


@pytest.mark.parametrize(
    "where,text",
    [("fit", "Python fit() error: ValueError: plain"), ("forward", "Python forward() error: ValueError: plain")],
)
def test_other_exceptions_keep_their_texts(where, text):
    g = Graph()
    g.node("bad", Raiser(ValueError("plain"), where))
    with pytest.raises(RuntimeError, match="^" + re.escape(text)):
        g.fit([1.0])


def test_ctrl_c_during_a_long_forward_stops_it():
    # A real SIGINT against a plan whose filter would otherwise run for minutes.
    script = textwrap.dedent(
        """
        import os, signal, sys, time
        # Ours to set: a shell that ignores SIGINT hands that on to us.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        import vorn

        class Slow:
            _kind = "stateless"
            def fit(self, x, y):
                return None
            def forward(self, x, state):
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(120)
                return x

        g = vorn.Graph()
        g.node(Slow())
        try:
            g.run()
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            sys.exit(0)
        print("finished", flush=True)
        sys.exit(1)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=HANG_DEADLINE)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.split() == ["interrupted"]
