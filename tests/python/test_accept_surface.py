"""The Python surface as a user reads it: every docstring in full, argument
errors and the order in which a call's arguments are checked."""

import pytest

from vorn import Graph, Study

from graph_filters import AddOne, Counting

NODE_DOC = (
    "Add a filter node. Returns the node id.\n"
    "\n"
    "Usage:\n"
    "    g.node(MyFilter())                           # auto-named\n"
    '    g.node("scaler", MyFilter())                 # explicit id\n'
    '    g.node(MyFilter(), target="gpu")             # route to gpu worker\n'
    '    g.node("model", MyFilter(), target="local")  # force local execution'
)

FIT_DOC = (
    "Fit all trainable filters in topological order.\n"
    "\n"
    "If `batch_size` is set, the input is split into batches and each batch\n"
    "is processed through the entire pipeline (encoder \u2192 classifier) before\n"
    "moving to the next. Only a worker does this, for a chain: each trainable\n"
    "filter is fitted again on every batch, and its state is what its fit\n"
    "returned for the last one. A local fit ignores `batch_size`.\n"
    "\n"
    "If workers are registered and no node forces local, training is\n"
    "dispatched to a remote worker."
)

ON_EVENT_DOC = (
    "Register a Python callback to receive events during execution.\n"
    "\n"
    "The callback is called with a dict for each event. Events are\n"
    "delivered in a background thread; the callback must be thread-safe.\n"
    "\n"
    "Usage:\n"
    "```python\n"
    "def on_event(event):\n"
    '    print(event["event_type"], event.get("node_id", ""))\n'
    "\n"
    "g.on_event(on_event)\n"
    "g.fit(data)\n"
    "```"
)

WHOLE_DOCS = {
    "node": NODE_DOC,
    "fit": FIT_DOC,
    "on_event": ON_EVENT_DOC,
    "edge": "Connect two nodes with a data edge.",
    "connect": "Alias for edge().",
    "run": "Compile and execute, returning all node outputs as a dict.",
    "compile": "Compile the graph and return diagnostic information.",
    "to_mermaid": "Render the graph as a Mermaid diagram string.",
    "to_graphviz": "Render the graph as a Graphviz DOT string.",
    "to_text": "Render the graph as an ASCII text tree.",
    "filter_source": "Get the full module source code for a filter node (for Brix agent introspection).\n"
    "Returns None if the node has no captured source.",
    "filter_sources_dict": "Get all filter sources as a dict: {node_id: source_code}.",
}


@pytest.mark.parametrize("name", sorted(WHOLE_DOCS))
def test_graph_method_docs_are_exact(name):
    assert getattr(Graph, name).__doc__ == WHOLE_DOCS[name]


def test_node_usage_comments_are_aligned():
    usage = NODE_DOC.split("Usage:\n")[1].splitlines()
    assert len({line.index("#") for line in usage}) == 1
    assert Graph.node.__doc__.split("Usage:\n")[1].splitlines() == usage


def test_graph_and_study_type_names():
    assert Graph.__name__ == "Graph"
    assert Study.__name__ == "Study"
    assert Graph.__module__ == Study.__module__ == "vorn._vorn"


@pytest.mark.parametrize(
    "call, exc, text",
    [
        # target is extracted before the positional arguments are counted
        (lambda g: g.node(target=3), TypeError, "target"),
        (lambda g: g.node(AddOne(), AddOne(), AddOne(), target=3), TypeError, "target"),
        (lambda g: g.node(AddOne(), name="x"), TypeError, None),
        (lambda g: g.node("a", 5), AttributeError, None),
        # stream, then chunk_size, then the fitted check, then the input
        (lambda g: g.forward(object(), stream=0), TypeError, "stream"),
        (lambda g: g.forward(object(), stream=True, chunk_size=-1), OverflowError, "chunk_size"),
        (lambda g: g.forward(object(), stream=True, chunk_size=0), ValueError, "chunk_size"),
        (lambda g: g.forward(object()), RuntimeError, "graph must be fitted before forward"),
        # batch_size, then x, then y
        (lambda g: g.fit(object(), y=object(), batch_size=-1), OverflowError, "batch_size"),
        (lambda g: g.edge(1, 2), TypeError, "source"),
        (lambda g: g.on_event(), TypeError, None),
        (lambda g: g.filter_sources_dict(1), TypeError, None),
        (lambda g: g.compile("inference", "x"), TypeError, None),
    ],
)
def test_graph_argument_check_order(call, exc, text):
    g = Graph()
    with pytest.raises(exc, match=text):
        call(g)
    assert len(g) == 0


def test_fit_converts_x_before_y():
    g = Graph()
    g.node(Counting())
    with pytest.raises(TypeError, match="not JSON serializable"):
        g.fit({"a": object()}, y="not json")
    with pytest.raises(RuntimeError, match="^Cannot convert"):
        g.fit("not json", y={"a": object()})


def test_bool_sizes_are_refused():
    g = Graph()
    g.node(AddOne())
    # A batch or a chunk of True values reads as no size anyone meant.
    with pytest.raises(TypeError, match="batch_size"):
        g.fit([1.0], batch_size=True)
    g.fit([1.0])
    with pytest.raises(TypeError, match="chunk_size"):
        g.forward([1.0], chunk_size=False)


GOOD_SPACE = [{"type": "float", "name": "x", "low": 0.0, "high": 1.0}]
# Every argument is extracted before any dimension dict is read.
BROKEN_SPACE = [{}]


@pytest.mark.parametrize(
    "args, exc, text",
    [
        ((3, BROKEN_SPACE, "random", 1, []), TypeError, "name"),
        (("s", (GOOD_SPACE[0],), "random", 1, []), TypeError, "search_space"),
        (("s", BROKEN_SPACE, 3, 1, []), TypeError, "strategy"),
        (("s", BROKEN_SPACE, "random", -1, []), OverflowError, "n_trials"),
        (("s", BROKEN_SPACE, "random", 2**64, []), OverflowError, "n_trials"),
        (("s", BROKEN_SPACE, "random", 1.0, []), TypeError, "n_trials"),
        (("s", BROKEN_SPACE, "random", 1, "ab"), TypeError, "objectives"),
        (("s", BROKEN_SPACE, "random", 1, [("a", 1)]), TypeError, "objectives"),
        (("s", BROKEN_SPACE, "random", 1, [], -1), OverflowError, "seed"),
        (("s", BROKEN_SPACE, "random", 1, [], "7"), TypeError, "seed"),
        (("s", BROKEN_SPACE, "Random", 1, []), RuntimeError, "^missing 'type'$"),
        (("s", [5], "Random", 1, []), TypeError, "dict"),
        (("s", GOOD_SPACE, "Random", 1, []), RuntimeError, "^Unknown strategy: Random\\."),
    ],
)
def test_study_constructor_check_order(args, exc, text):
    with pytest.raises(exc, match=text):
        Study(*args)


def test_study_accepts_the_largest_seed_and_a_tuple_of_objectives():
    study = Study("s", GOOD_SPACE, "random", 2, (("m", "maximize"),), 2**64 - 1)
    study.run(lambda p: {"m": p["x"]})
    assert study.n_trials == 2
    assert study.best_trial["id"] in ("trial_0000", "trial_0001")


def test_study_run_argument_errors():
    study = Study("s", GOOD_SPACE, "random", 1, [])
    with pytest.raises(TypeError):
        study.run()
    with pytest.raises(TypeError):
        study.run(lambda p: {}, 1)
    with pytest.raises(TypeError):
        study.run(exe=lambda p: {})
    assert study.n_trials == 0


def test_the_module_exports_only_its_init_function():
    import shutil
    import subprocess

    from vorn import _vorn

    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", _vorn.__file__], capture_output=True, text=True, check=True)
    # A symbol the linker was told to keep local may still stand in the
    # dynamic table, bound locally (nm's lower-case type): nothing outside
    # the module binds to it. Only the upper-case ones are exports.
    rows = [line.split() for line in out.stdout.splitlines() if line.strip()]
    assert [name for *_, kind, name in rows if kind.isupper()] == ["PyInit__vorn"]
    # The module's own operator new and delete (a serving worker maps its
    # large blocks through them) never reach the rest of the process.
    assert all(kind.islower() for *_, kind, name in rows if name.startswith(("_Znw", "_Zdl", "_Zna", "_Zda")))
