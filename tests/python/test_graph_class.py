"""The Graph class: module surface, text signatures, docstrings, argument
errors, structure, renderings and compile diagnostics."""

import pytest

import vorn
from vorn import Graph
from vorn import _vorn

from graph_filters import AddOne, Identity

SIGNATURES = {
    "node": "($self, *args, target=None)",
    "edge": "($self, source, target)",
    "connect": "($self, source, target)",
    "fit": "($self, x, y=None, batch_size=None)",
    "forward": "($self, x, stream=False, chunk_size=1024)",
    "run": "($self)",
    "compile": '($self, mode="inference")',
    "to_mermaid": "($self)",
    "to_graphviz": "($self)",
    "to_text": "($self)",
    "on_event": "($self, callback)",
    "filter_source": "($self, node_id)",
    "filter_sources_dict": "($self)",
}

FIRST_DOC_LINES = {
    "node": "Add a filter node. Returns the node id.",
    "edge": "Connect two nodes with a data edge.",
    "connect": "Alias for edge().",
    "fit": "Fit all trainable filters in topological order.",
    "forward": "Forward data through the compiled graph (inference mode).",
    "run": "Compile and execute, returning all node outputs as a dict.",
    "compile": "Compile the graph and return diagnostic information.",
    "to_mermaid": "Render the graph as a Mermaid diagram string.",
    "to_graphviz": "Render the graph as a Graphviz DOT string.",
    "to_text": "Render the graph as an ASCII text tree.",
    "on_event": "Register a Python callback to receive events during execution.",
    "filter_source": "Get the full module source code for a filter node (for Brix agent introspection).",
    "filter_sources_dict": "Get all filter sources as a dict: {node_id: source_code}.",
}


def test_module_exports_classes_and_version_before_any_object_exists():
    assert _vorn.__version__ == "0.2.5"
    assert vorn.Graph is _vorn.Graph
    assert vorn.Study is _vorn.Study
    assert isinstance(_vorn.Graph, type)


def test_class_signature_and_empty_doc():
    assert Graph.__text_signature__ == "()"
    assert not Graph.__doc__


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_method_text_signature_and_doc(name):
    method = getattr(Graph, name)
    assert method.__text_signature__ == SIGNATURES[name]
    assert method.__doc__.split("\n")[0] == FIRST_DOC_LINES[name]


def test_multi_line_docs_are_whole():
    assert Graph.forward.__doc__ == (
        "Forward data through the compiled graph (inference mode).\n\nRouting:\n"
        "- stream=True → chunks sent via WS Binary to StreamExecutor on worker\n"
        "- No workers → local execution\n"
        "- Workers + all nodes non-local → entire plan dispatched to worker\n"
        "- Workers + mixed (some local) → local execution with remote fallback"
    )
    assert "(encoder → classifier)" in Graph.fit.__doc__
    node_doc = Graph.node.__doc__
    for usage, comment in [
        ("g.node(MyFilter())", "# auto-named"),
        ('g.node("scaler", MyFilter())', "# explicit id"),
        ('g.node(MyFilter(), target="gpu")', "# route to gpu worker"),
        ('g.node("model", MyFilter(), target="local")', "# force local execution"),
    ]:
        line = next(l for l in node_doc.splitlines() if usage in l)
        assert line.rstrip().endswith(comment)
    assert "```python" in Graph.on_event.__doc__
    assert "g.on_event(on_event)" in Graph.on_event.__doc__


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        Graph(1)


def test_new_graph_is_empty_and_false():
    g = Graph()
    assert len(g) == 0
    assert not g
    assert repr(g) == "Graph(0 nodes, 0 edges, fitted=false)"
    assert str(g) == g.to_text()


def test_repr_counts_nodes_edges_and_fitted_flag():
    g = Graph()
    a = g.node(Identity())
    b = g.node(AddOne())
    g.edge(a, b)
    assert repr(g) == "Graph(2 nodes, 1 edges, fitted=false)"
    g.fit([1.0])
    assert repr(g) == "Graph(2 nodes, 1 edges, fitted=true)"
    assert len(g) == 2 and g


@pytest.mark.parametrize(
    "call, exc, words",
    [
        (lambda g: g.compile(3), TypeError, "mode"),
        (lambda g: g.compile(mode=None), TypeError, "mode"),
        (lambda g: g.forward([1.0], chunk_size=-1), OverflowError, "chunk_size"),
        (lambda g: g.forward([1.0], chunk_size=2**64), OverflowError, "chunk_size"),
        (lambda g: g.forward([1.0], chunk_size=1.5), TypeError, "chunk_size"),
        (lambda g: g.forward([1.0], stream=1), TypeError, "stream"),
        (lambda g: g.fit([1.0], batch_size=-1), OverflowError, "batch_size"),
        (lambda g: g.fit([1.0], batch_size="8"), TypeError, "batch_size"),
        (lambda g: g.edge(1, "b"), TypeError, "source"),
        (lambda g: g.edge("a", b"b"), TypeError, "target"),
        (lambda g: g.filter_source(3), TypeError, "node_id"),
        (lambda g: g.node(Identity(), target=3), TypeError, "target"),
        (lambda g: g.fit(), TypeError, "x"),
        (lambda g: g.run(1), TypeError, None),
        (lambda g: g.to_text(extra=1), TypeError, None),
        (lambda g: g.edge("a", "b", "c"), TypeError, None),
    ],
)
def test_argument_errors(call, exc, words):
    g = Graph()  # never fitted: the argument checks come first
    with pytest.raises(exc, match=words):
        call(g)


def test_arguments_by_keyword():
    g = Graph()
    a = g.node(Identity())
    g.connect(source=a, target=a)
    assert repr(g) == "Graph(1 nodes, 1 edges, fitted=false)"
    g2 = Graph()
    i = g2.node(Identity())
    g2.fit(x=[1.0], y=None, batch_size=4)
    assert g2.forward(x=[2.0], stream=False, chunk_size=0) == [2.0]
    assert g2.filter_source(node_id=i) is not None
    assert g2.compile(mode="no_cache")["total_nodes"] == 1


def test_edge_ids_number_all_edges():
    g = Graph()
    g.edge("a", "b")
    g.edge("b", "c")
    g.connect("c", "d")
    text = g.to_graphviz() + g.to_mermaid()
    assert len(g) == 0
    assert repr(g) == "Graph(0 nodes, 3 edges, fitted=false)"
    assert text  # renderings never fail, even for edges naming no node


def test_compile_empty_graph():
    info = Graph().compile()
    assert list(info) == ["total_nodes", "cached_nodes", "parallel_branches", "diagnostics", "plan_text", "plan_mermaid"]
    assert info["total_nodes"] == 0
    assert info["cached_nodes"] == 0
    assert info["parallel_branches"] == 0
    assert info["diagnostics"] == []
    assert isinstance(info["plan_text"], str)
    assert isinstance(info["plan_mermaid"], str)


def test_compile_counts_nodes_and_parallel_branches():
    g = Graph()
    src = g.node("src", Identity())
    for name in ("left", "right"):
        g.node(name, AddOne())
        g.edge(src, name)
    info = g.compile()
    assert info["total_nodes"] == 3
    assert info["parallel_branches"] == 2
    assert "left" in info["plan_text"] and "right" in info["plan_mermaid"]
    for d in info["diagnostics"]:
        assert d.startswith("Diagnostic { node_id: \"")


def test_compile_mode_names():
    g = Graph()
    g.node(Identity())
    for mode in ("inference", "differentiable", "no_cache"):
        assert g.compile(mode)["total_nodes"] == 1
    with pytest.raises(RuntimeError) as err:
        g.compile("Inference")
    assert str(err.value) == "Unknown mode: Inference. Use 'inference', 'differentiable', or 'no_cache'."


def test_compile_refuses_missing_nodes_and_cycles():
    g = Graph()
    g.node("a", Identity())
    g.edge("ghost", "a")
    with pytest.raises(RuntimeError, match="ghost"):
        g.compile()

    g = Graph()
    a = g.node(Identity())
    g.edge(a, a)  # accepted here; refused when compiled
    with pytest.raises(RuntimeError) as err:
        g.compile()
    assert str(err.value) == "cycle detected in graph"


def test_renderings_name_the_nodes():
    g = Graph()
    a = g.node("alpha", Identity())
    b = g.node("beta", AddOne())
    g.edge(a, b)
    for text in (g.to_text(), g.to_mermaid(), g.to_graphviz(), str(g)):
        assert "alpha" in text and "beta" in text
    assert g.to_graphviz().startswith("digraph")
