"""Borrow rules: re-entrant calls from filters and from other threads while a
call holds the graph."""

import sys
import threading

import pytest

from vorn import Graph

from graph_filters import AddOne, Identity
from processes import HANG_DEADLINE

# Found by name from inside filters: events cannot be pickled with them.
STARTED = threading.Event()
GO = threading.Event()
GRAPHS = {}


class Reenters:
    """Calls a method of the graph registered under its key from forward()."""

    _kind = "stateless"

    def __init__(self, key, method):
        self.key = key
        self.method = method

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        g = sys.modules[__name__].GRAPHS[self.key]
        if self.method == "to_text":
            return [float(len(g.to_text()))]
        if self.method == "edge":
            g.edge("a", "b")
        if self.method == "node":
            g.node(AddOne())
        return x


class Blocks:
    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        mod = sys.modules[__name__]
        mod.STARTED.set()
        assert mod.GO.wait(HANG_DEADLINE)
        return x


@pytest.mark.parametrize("method", ["node", "edge"])
def test_filter_reentering_during_fit_gets_already_borrowed(method):
    g = Graph()
    GRAPHS["fit"] = g
    g.node(Reenters("fit", method))
    with pytest.raises(RuntimeError) as err:
        g.fit([1.0])
    assert str(err.value) == "Python forward() error: RuntimeError: Already borrowed"


def test_filter_reading_graph_during_fit_gets_already_mutably_borrowed():
    g = Graph()
    GRAPHS["read"] = g
    g.node(Reenters("read", "to_text"))
    with pytest.raises(RuntimeError) as err:
        g.fit([1.0])
    assert str(err.value) == "Python forward() error: RuntimeError: Already mutably borrowed"


def test_filter_during_forward_may_read_but_not_change_the_graph():
    g = Graph()
    GRAPHS["fwd"] = g
    n = g.node(Identity())
    g.fit([1.0])
    g.node(Reenters("fwd", "to_text"))
    g.edge(n, "reenters")
    assert g.forward([1.0]) == [float(len(g.to_text()))]

    g2 = Graph()
    GRAPHS["fwd2"] = g2
    g2.node(Reenters("fwd2", "edge"))
    with pytest.raises(RuntimeError, match="Already borrowed"):
        g2.fit([1.0])
    with pytest.raises(RuntimeError, match="Python forward\\(\\) error: RuntimeError: Already borrowed"):
        g2.run()


def test_other_thread_during_forward_shares_but_cannot_take_exclusive():
    STARTED.clear()
    GO.clear()
    g = Graph()
    g.node(Blocks())
    GO.set()
    g.fit([1.0])
    GO.clear()
    result = {}
    worker = threading.Thread(target=lambda: result.setdefault("out", g.forward([5.0])))
    worker.start()
    try:
        assert STARTED.wait(HANG_DEADLINE)
        assert "blocks" in g.to_text()
        assert len(g) == 1 and g.compile()["total_nodes"] == 1
        for call in (lambda: g.edge("a", "b"), lambda: g.node(AddOne()), lambda: g.fit([1.0])):
            with pytest.raises(RuntimeError) as err:
                call()
            assert str(err.value) == "Already borrowed"
    finally:
        GO.set()
        worker.join(HANG_DEADLINE)
    assert result["out"] == [5.0]
    g.edge("blocks", "blocks")  # the borrow is free again
