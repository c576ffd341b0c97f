"""Local fit: topological order, inputs from predecessors, the state cache
(labels included in its key), the fitted flag and failures."""

import socket

import pytest

from vorn import Graph

from graph_filters import AddOne, Counting, Identity, Recorder


def chain(*filters):
    g = Graph()
    ids = [g.node(f) for f in filters]
    for a, b in zip(ids, ids[1:]):
        g.edge(a, b)
    return g, ids


def test_each_node_is_fitted_on_the_output_of_its_predecessor():
    a, b = Counting(), Counting(offset=10.0)
    g, _ = chain(a, b)
    assert g.fit([1.0, 2.0, 3.0]) is None
    assert a._fits == [([1.0, 2.0, 3.0], None)]
    assert b._fits == [([-1.0, 0.0, 1.0], None)]
    assert g.forward([2.0, 4.0]) == [10.0, 12.0]


def test_second_fit_with_same_input_takes_states_from_the_cache():
    a, b = Counting(), Counting()
    g, _ = chain(a, b)
    g.fit([1.0, 2.0])
    g.fit([1.0, 2.0])
    assert len(a._fits) == 1 and len(b._fits) == 1
    assert len(a._forwards) == 2 and len(b._forwards) == 2
    g.fit([5.0, 6.0])
    assert len(a._fits) == 2


def test_labels_are_part_of_the_state_key():
    f = Counting()
    g = Graph()
    g.node(f)
    g.fit([1.0, 2.0], y=[0.0, 1.0])
    g.fit([1.0, 2.0], y=[0.0, 1.0])
    assert len(f._fits) == 1
    g.fit([1.0, 2.0], y=[1.0, 0.0])  # other labels: a new state
    assert f._fits[-1] == ([1.0, 2.0], [1.0, 0.0])
    g.fit([1.0, 2.0])  # no labels: not the labelled state either
    assert len(f._fits) == 3
    assert f._fits[-1] == ([1.0, 2.0], None)


def test_two_predecessors_give_a_dict_of_value_forms():
    rec = Recorder()
    g = Graph()
    p = g.node("p", Identity())
    q = g.node("q", AddOne())
    m = g.node("m", rec)
    g.edge(q, m)
    g.edge(p, m)
    g.fit([1.0, 2.0])
    merged, state = rec._seen[0]
    assert state is None
    assert merged == {
        "p": {"type": "Tensor", "data": {"values": [1.0, 2.0], "shape": [2]}},
        "q": {"type": "Tensor", "data": {"values": [2.0, 3.0], "shape": [2]}},
    }
    assert list(merged) == ["p", "q"]


def test_empty_graph_fit_sets_fitted_without_events():
    g = Graph()
    seen = []
    g.on_event(seen.append)
    assert g.fit([1.0]) is None
    assert "fitted=true" in repr(g)
    assert g.forward([3.0]) == [3.0]
    g.forward([1.0])
    assert seen == []


def test_failing_fit_leaves_graph_unfitted_and_keeps_earlier_states():
    class Boom(Counting):
        def fit(self, x, y):
            raise ValueError("nope")

    good = Counting()
    g, _ = chain(good, Boom())
    with pytest.raises(RuntimeError) as err:
        g.fit([1.0, 3.0])
    assert str(err.value) == "Python fit() error: ValueError: nope"
    with pytest.raises(RuntimeError) as err:
        g.forward([1.0])
    assert str(err.value) == "graph must be fitted before forward"
    # The first node's state was cached before the failure.
    g2_fits = len(good._fits)
    with pytest.raises(RuntimeError):
        g.fit([1.0, 3.0])
    assert len(good._fits) == g2_fits


def test_fit_with_cycle_raises_and_emits_nothing():
    g = Graph()
    seen = []
    g.on_event(seen.append)
    a = g.node(AddOne())
    b = g.node(AddOne())
    g.edge(a, b)
    g.edge(b, a)
    with pytest.raises(RuntimeError) as err:
        g.fit([1.0])
    assert str(err.value) == "cycle detected in graph"
    g.node(AddOne())
    g2 = Graph()
    g2.node(AddOne())
    g2.fit([1.0])
    assert seen == []


def test_batch_size_has_no_effect_locally():
    f = Counting()
    g = Graph()
    g.node(f)
    g.fit([1.0, 2.0, 3.0, 4.0], batch_size=2)
    assert f._fits == [([1.0, 2.0, 3.0, 4.0], None)]


def closed_address():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"ws://127.0.0.1:{s.getsockname()[1]}"


@pytest.mark.parametrize(
    "batch_size, exc, text",
    [
        (0, ValueError, "argument 'batch_size': expected at least 1, got 0"),
        (-1, OverflowError, "argument 'batch_size': can't convert negative int to unsigned"),
        (True, TypeError, "argument 'batch_size': expected int, got bool"),
        (1.5, TypeError, "argument 'batch_size': expected int, got float"),
    ],
)
@pytest.mark.parametrize("remote", [False, True], ids=["local", "remote"])
def test_a_batch_size_no_worker_takes_is_refused_before_anything_runs(batch_size, exc, text, remote):
    f = Counting()
    g = Graph()
    g.node(f)
    if remote:
        # Nothing listens there: reaching it would fail with "WS connect: ...".
        g.add_worker(closed_address())
    with pytest.raises(exc) as err:
        g.fit([1.0, 2.0], batch_size=batch_size)
    assert str(err.value) == text
    assert f._fits == [] and "fitted=false" in repr(g)


def test_fitted_flag_survives_later_changes():
    g = Graph()
    g.node(AddOne())
    g.fit([0.0])
    g.node(AddOne())
    assert "fitted=true" in repr(g)


class Handed:
    """Notes the input objects its fit and forward are handed; its fit may
    change its input in place."""

    def __init__(self, change=None):
        self._change = change
        self._seen = []

    def fit(self, x, y):
        self._seen.append(("fit", x, [list(r) if isinstance(r, list) else r for r in x]))
        if self._change:
            self._change(x)
        return {}

    def forward(self, x, state):
        self._seen.append(("forward", x, [list(r) if isinstance(r, list) else r for r in x]))
        return x


def _mutations():
    def set_item(x):
        x[0][0] = 99.0

    def append_row(x):
        x.append([7.0, 7.0])

    def int_item(x):
        x[1][1] = 4  # equal as a number, but no float

    def stash_container(x):
        x[0].append([])

    return [set_item, append_row, int_item, stash_container]


def test_forward_in_a_fit_takes_the_fits_lists_only_while_unchanged():
    rows = [[1.0, 2.0], [3.0, 4.0]]
    plain = Handed()
    g = Graph()
    g.node("n", plain)
    g.fit(rows)
    (_, fit_x, _), (_, fwd_x, fwd_seen) = plain._seen
    assert fwd_x is fit_x  # converted once for the node's fit and forward
    assert fwd_seen == rows

    for change in _mutations():
        f = Handed(change)
        g = Graph()
        g.node("n", f)
        g.fit(rows)
        (_, fit_x, _), (_, fwd_x, fwd_seen) = f._seen
        assert fwd_x is not fit_x, change.__name__
        assert fwd_seen == rows, change.__name__
        assert all(type(v) is float for r in fwd_seen for v in r), change.__name__
