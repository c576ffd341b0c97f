"""on_event: event dicts in emission order on a thread of their own, one
delivery per registration, failing callbacks, and lagging registrations."""

import logging
import sys
import threading
import time

import pytest

from vorn import Graph

from graph_filters import AddOne, Counting, Identity
from processes import HANG_DEADLINE


class Collector:
    def __init__(self):
        self.events = []
        self.cond = threading.Condition()

    def __call__(self, event):
        with self.cond:
            self.events.append(event)
            self.cond.notify_all()

    def wait_for(self, n, timeout=HANG_DEADLINE):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.events) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(left)
            return list(self.events)


PROBED = threading.Event()


def two_node_chain():
    g = Graph()
    a = g.node("a", Counting())
    b = g.node("b", Counting())
    g.edge(a, b)
    return g


def test_fit_events_arrive_in_order_with_one_run_id():
    g = two_node_chain()
    c = Collector()
    g.on_event(c)
    g.fit([1.0, 2.0])
    events = c.wait_for(4)
    assert [(e["event_type"], e["node_id"]) for e in events] == [
        ("NodeStarted", "a"),
        ("NodeCompleted", "a"),
        ("NodeStarted", "b"),
        ("NodeCompleted", "b"),
    ]
    run_ids = {e["run_id"] for e in events}
    assert len(run_ids) == 1
    assert next(iter(run_ids)).startswith("graph_fit_")
    started, completed = events[0], events[1]
    assert list(started) == ["event_type", "run_id", "node_id", "kind"]
    assert started["kind"] == "Trainable"
    assert list(completed) == ["event_type", "run_id", "node_id", "duration", "output_summary"]
    assert isinstance(completed["duration"], int)
    assert completed["output_summary"] == "Tensor(shape=[2], len=2)"


def test_forward_and_run_events_have_their_own_run_ids():
    g = two_node_chain()
    g.fit([1.0, 2.0])
    c = Collector()
    g.on_event(c)
    g.forward([1.0])
    events = c.wait_for(4)
    assert {e["event_type"] for e in events} <= {"NodeStarted", "NodeCompleted", "NodeCacheHit"}
    assert all(e["run_id"].startswith("graph_forward_") for e in events)
    assert [e["node_id"] for e in events if e["event_type"] == "NodeCompleted"] == ["a", "b"]


def test_a_local_fit_announces_no_cache_hit_and_no_failure():
    class FailsToFit(Counting):
        def fit(self, x, y):
            raise ValueError("no fit")

    g = Graph()
    g.node("a", Counting())
    g.fit([1.0, 2.0])
    c = Collector()
    g.on_event(c)
    g.fit([1.0, 2.0])  # a's state comes from the cache
    g.node("bad", FailsToFit())
    g.edge("a", "bad")
    with pytest.raises(RuntimeError):
        g.fit([1.0, 2.0])
    # Events come in the order they were sent: once a later run's are in,
    # every one of the fits is. (That run fails too: a gets no input.)
    with pytest.raises(RuntimeError):
        g.run()
    events = c.wait_for(7)
    fits = [(e["event_type"], e["node_id"]) for e in events if e["run_id"].startswith("graph_fit_")]
    assert fits == [("NodeStarted", "a"), ("NodeCompleted", "a"),
                    ("NodeStarted", "a"), ("NodeCompleted", "a"), ("NodeStarted", "bad")]
    assert events[len(fits)]["run_id"].startswith("graph_run_")


def test_stateless_kind_and_failure_events():
    class Fails(AddOne):
        def forward(self, x, state):
            raise RuntimeError("broken")

    g = Graph()
    g.node("ok", Identity())
    g.fit([0.0])
    g.node("bad", Fails())
    g.edge("ok", "bad")
    c = Collector()
    g.on_event(c)
    with pytest.raises(RuntimeError):
        g.forward([1.0])
    events = c.wait_for(4)
    assert events[0]["kind"] == "Stateless"
    failed = [e for e in events if e["event_type"] == "NodeFailed"]
    assert failed and failed[0]["node_id"] == "bad"
    assert "broken" in failed[0]["error"]


def test_registration_after_fit_receives_nothing_from_it():
    g = two_node_chain()
    early = Collector()
    g.on_event(early)
    g.fit([1.0, 2.0])
    late = Collector()
    g.on_event(late)
    g.forward([3.0])
    # Every event the late one gets is the forward's: none of the fit came after.
    late_events = late.wait_for(4)
    assert len(late_events) >= 4
    assert all(e["run_id"].startswith("graph_forward_") for e in late_events)
    assert all(e["run_id"].startswith("graph_fit_") for e in early.wait_for(4)[:4])


def test_two_registrations_each_get_every_event():
    g = two_node_chain()
    c = Collector()
    g.on_event(c)
    g.on_event(c)
    g.fit([1.0, 2.0])
    events = c.wait_for(8)
    assert len(events) == 8
    kinds = [e["event_type"] for e in events]
    assert kinds.count("NodeStarted") == 4 and kinds.count("NodeCompleted") == 4


def test_raising_or_non_callable_callback_keeps_receiving():
    g = two_node_chain()
    calls = []

    def bad(event):
        calls.append(event["event_type"])
        raise ValueError("ignored")

    g.on_event(bad)
    g.on_event(42)  # not callable: each event is lost, quietly
    c = Collector()
    g.on_event(c)
    g.fit([1.0, 2.0])
    g.fit([3.0, 4.0])
    c.wait_for(8)
    deadline = time.monotonic() + HANG_DEADLINE
    while len(calls) < 8 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(calls) == 8


def test_callback_reentering_graph_during_fit_gets_borrow_error():
    g = Graph()
    results = []
    done = PROBED

    def probe(event):
        try:
            results.append(g.to_text())
        except RuntimeError as err:
            results.append(str(err))
        done.set()

    class Slow(Counting):
        def fit(self, x, y):
            # Hand the lock to the callback thread while fit holds the graph.
            # (Found by name: an event object cannot be pickled with the filter.)
            assert sys.modules[__name__].PROBED.wait(HANG_DEADLINE)
            return super().fit(x, y)

    g.node(Slow())
    g.on_event(probe)
    g.fit([1.0])
    assert results[0] == "Already mutably borrowed"


def test_lagging_registration_ends_with_an_error_and_loses_later_events(caplog):
    """More than 256 events while the callback is held: the registration
    ends, and says so at error level on the "vorn" logger."""
    g = Graph()
    for _ in range(140):
        g.node(AddOne())
    release = threading.Event()
    c = Collector()

    def held(event):
        c(event)
        release.wait(HANG_DEADLINE)

    g.on_event(held)
    with caplog.at_level(logging.ERROR, logger="vorn"):
        g.fit([0.0])  # 280 events, more than the ring holds
        release.set()
        deadline = time.monotonic() + HANG_DEADLINE
        while not caplog.records and time.monotonic() < deadline:
            time.sleep(0.01)
        [record] = caplog.records
    assert (record.name, record.levelname) == ("vorn", "ERROR")
    assert record.getMessage().startswith("Event callback registration ended: it fell behind and lost ")
    # The thread has given up: nothing more arrives.
    first = len(c.events)
    assert first < 280
    g.fit([1.0])
    assert len(c.events) == first
