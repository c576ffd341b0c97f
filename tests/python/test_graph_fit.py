"""Local fit: topological order, inputs from predecessors, the state cache
(labels included in its key), the fitted flag and failures."""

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


def test_fitted_flag_survives_later_changes():
    g = Graph()
    g.node(AddOne())
    g.fit([0.0])
    g.node(AddOne())
    assert "fitted=true" in repr(g)
