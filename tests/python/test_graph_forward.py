"""Local forward and run: which output comes back, what roots receive, and
plans with parallel branches calling back into Python from their threads."""

import threading

import pytest

from vorn import Graph

from graph_filters import AddOne, Counting, Identity, Recorder, Scale


def test_forward_requires_fit_on_every_route():
    g = Graph()
    for call in (lambda: g.forward([1.0]), lambda: g.forward([1.0], stream=True), lambda: g.forward(None)):
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == "graph must be fitted before forward"
    g.node(AddOne())
    with pytest.raises(RuntimeError, match="must be fitted"):
        g.forward([1.0])


def test_chain_returns_last_output():
    g = Graph()
    a, b, c = g.node(AddOne()), g.node(Scale(10.0)), g.node(AddOne())
    g.edge(a, b)
    g.edge(b, c)
    g.fit([0.0])
    assert g.forward([1.0, 2.0]) == [21.0, 31.0]


def test_first_leaf_in_node_order_wins():
    g = Graph()
    root = g.node("root", Identity())
    x = g.node("x", Scale(2.0))
    y = g.node("y", Scale(3.0))
    g.edge(root, y)
    g.edge(root, x)
    g.fit([0.0])
    assert g.forward([1.0]) == [2.0]


def test_two_roots_both_receive_the_input():
    r1, r2 = Recorder([1.0]), Recorder([2.0])
    g = Graph()
    g.node(r1)
    g.node(r2)
    g.fit([0.0])
    g.forward([7.0, 8.0])
    assert r1._seen[-1] == ([7.0, 8.0], None)
    assert r2._seen[-1] == ([7.0, 8.0], None)


def test_graph_without_nodes_returns_the_input():
    g = Graph()
    g.fit([0.0])
    assert g.forward([[1, 2]]) == [[1.0, 2.0]]
    assert g.forward({"b": 1, "a": 2}) == {"a": 2, "b": 1}


def test_forward_uses_fitted_states_and_never_refits():
    f = Counting()
    g = Graph()
    g.node(f)
    g.fit([2.0, 4.0])
    assert g.forward([3.0]) == [0.0]
    assert g.forward([3.0]) == [0.0]
    assert len(f._fits) == 1


def test_stream_without_workers_runs_locally():
    g = Graph()
    g.node(AddOne())
    g.fit([0.0])
    assert g.forward([1.0, 2.0], stream=True, chunk_size=1) == [2.0, 3.0]


def test_forward_errors_carry_the_filter_text():
    class Fails(AddOne):
        def forward(self, x, state):
            if x == [13.0]:
                raise ArithmeticError("unlucky")
            return x

    g = Graph()
    g.node(Fails())
    g.fit([0.0])
    with pytest.raises(RuntimeError, match="Python forward\\(\\) error: ArithmeticError: unlucky"):
        g.forward([13.0])
    assert g.forward([1.0]) == [1.0]


def test_run_returns_every_node_output_without_input():
    g = Graph()
    a = g.node("a", Recorder([5.0]))
    b = g.node("b", AddOne())
    g.edge(a, b)
    out = g.run()
    assert out == {"a": [5.0], "b": [6.0]}


def test_run_on_unfitted_graph_gives_empty_state():
    seen = []

    class Trainable:
        def fit(self, x, y):
            raise AssertionError("run never fits")

        def forward(self, x, state):
            seen.append((x, state))
            return [1.0]

    g = Graph()
    n = g.node(Trainable())
    assert g.run() == {n: [1.0]}
    assert seen == [(None, None)]


def test_run_of_stateless_node_sees_none_input():
    rec = Recorder([3.0])
    g = Graph()
    n = g.node(rec)
    assert g.run() == {n: [3.0]}
    assert rec._seen == [(None, None)]


def test_parallel_branches_call_python_from_their_threads():
    threads = set()
    results = {}

    class Branch:
        _kind = "stateless"

        def __init__(self, k):
            self.k = k

        def fit(self, x, y):
            return None

        def forward(self, x, state):
            threads.add(threading.get_ident())
            total = 0
            for i in range(20000):  # long enough for the interpreter to switch threads
                total += i
            out = [v * self.k for v in x]
            results[self.k] = out
            return out

    g = Graph()
    src = g.node("src", Identity())
    for k in range(1, 7):
        g.edge(src, g.node(f"b{k}", Branch(k)))
    g.fit([1.0])
    assert g.compile()["parallel_branches"] == 6
    for _ in range(5):
        results.clear()
        threads.clear()
        assert g.forward([2.0]) == [2.0]  # the first leaf: b1
        assert results == {k: [2.0 * k] for k in range(1, 7)}
    assert threading.get_ident() not in threads


def test_parallel_branch_outputs_are_all_present():
    class Times:
        _kind = "stateless"

        def __init__(self, k):
            self.k = k

        def fit(self, x, y):
            return None

        def forward(self, x, state):
            return [float(self.k)] if x is None else [v * self.k for v in x]

    g = Graph()
    src = g.node("src", Times(1))
    for k in range(2, 6):
        g.edge(src, g.node(f"b{k}", Times(k)))
    outs = g.run()
    assert outs == {"src": [1.0], "b2": [2.0], "b3": [3.0], "b4": [4.0], "b5": [5.0]}
