"""Graph behaviour as a user sees it: exact renderings and error texts, what
fit hands each node, the events of a failing fit, project-local modules
pickled by value, and JSON texts given as input."""

import gc
import sys
import textwrap
import time
import weakref

import cloudpickle
import pytest

from vorn import Graph, Study

from graph_filters import AddOne, Counting, Identity, Recorder
from processes import HANG_DEADLINE


class Collector:
    def __init__(self):
        self.events = []

    def __call__(self, event):
        self.events.append(event)

    def _wait(self, done, timeout):
        deadline = time.monotonic() + timeout
        while not done() and time.monotonic() < deadline:
            time.sleep(0.005)

    def settle(self, n, rerun, timeout=HANG_DEADLINE):
        """Waits for n events, then starts another run on the same graph with
        `rerun` and waits for its first event: a registration hears its events
        in order, so no event of the earlier runs can come after it. Keeps the
        events before it in `settled`, and returns them as (type, node) pairs."""
        self._wait(lambda: len(self.events) >= n, timeout)
        earlier = {e["run_id"] for e in self.events[:n]}
        try:
            rerun()
        except RuntimeError:
            pass  # a failing run emits its events all the same
        self._wait(lambda: any(e["run_id"] not in earlier for e in self.events), timeout)
        events = list(self.events)
        later = [i for i, e in enumerate(events) if e["run_id"] not in earlier]
        assert later, "no event of the later run came"
        self.settled = events[: later[0]]
        return [(e["event_type"], e["node_id"]) for e in self.settled]


# ---- renderings ----------------------------------------------------------------


def diamond(make=Identity):
    g = Graph()
    for name in ("src", "left", "right", "join"):
        g.node(name, make())
    g.edge("src", "left")
    g.edge("src", "right")
    g.connect("right", "join")
    g.connect("left", "join")
    return g


def test_empty_graph_renderings():
    g = Graph()
    assert g.to_text() == "Graph (0 nodes, 0 edges)\n"
    assert g.to_mermaid() == "graph LR\n"
    assert g.to_graphviz() == "digraph G {\n    rankdir=LR;\n}\n"


def test_diamond_renderings():
    g = diamond()
    assert g.to_text() == (
        "Graph (4 nodes, 4 edges)\n"
        "\u251c\u2500\u2500 src\n"
        "\u251c\u2500\u2500 left \u2190 src\n"
        "\u251c\u2500\u2500 right \u2190 src\n"
        "\u2514\u2500\u2500 join \u2190 right, left\n"
    )
    assert str(g) == g.to_text()
    assert g.to_mermaid() == (
        "graph LR\n"
        "    src[src]\n    left[left]\n    right[right]\n    join[join]\n"
        "    src --> left\n    src --> right\n    right --> join\n    left --> join\n"
    )
    assert g.to_graphviz() == (
        "digraph G {\n    rankdir=LR;\n"
        '    "src" [label="src" shape=box];\n'
        '    "left" [label="left" shape=box];\n'
        '    "right" [label="right" shape=box];\n'
        '    "join" [label="join" shape=box];\n'
        '    "src" -> "left";\n    "src" -> "right";\n    "right" -> "join";\n    "left" -> "join";\n'
        "}\n"
    )


def test_unorderable_graph_renders_its_header_only_as_text():
    g = Graph()
    a = g.node(Identity())
    g.edge(a, a)
    assert g.to_text() == "Graph (1 nodes, 1 edges)\n"
    assert g.to_mermaid().endswith("    identity --> identity\n")


# ---- compile ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "edges, text",
    [
        ([("ghost", "a")], "node `ghost` not found in graph"),
        ([("a", "ghost")], "node `ghost` not found in graph"),
        ([("x", "y")], "node `x` not found in graph"),  # the source is checked first
        ([("a", "a")], "cycle detected in graph"),
    ],
)
def test_invalid_graphs_fail_alike_in_compile_fit_forward_and_run(edges, text):
    g = Graph()
    g.node("a", Identity())
    g.fit([1.0])  # the valid graph is fitted; later edges break it
    for source, target in edges:
        g.edge(source, target)
    for call in (g.compile, lambda: g.fit([1.0]), lambda: g.forward([1.0]), g.run):
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == text


def test_compile_diagnostics_are_debug_renderings():
    g = Graph()
    g.node("a", Identity())
    info = g.compile()
    assert info["diagnostics"] == [
        'Diagnostic { node_id: "a", level: Warning, message: "gradient flow interrupted at `a` (Stateless). '
        'Gradients from upstream will not reach downstream filters through this node." }'
    ]
    assert info["plan_text"] == "Execute(a)\n"
    assert info["plan_mermaid"] == "graph TD\n    a[a]\n"


def test_compile_of_diamond_counts_parallel_branches():
    info = diamond().compile("no_cache")
    assert (info["total_nodes"], info["cached_nodes"], info["parallel_branches"]) == (4, 0, 2)
    assert info["plan_text"] == "Sequence:\n  Execute(src)\n  Parallel:\n    Execute(left)\n    Execute(right)\n  Execute(join)\n"


def test_compile_changes_nothing():
    g = diamond()
    before = (repr(g), g.to_text())
    for mode in ("inference", "differentiable", "no_cache"):
        g.compile(mode)
    assert (repr(g), g.to_text()) == before


# ---- local fit ---------------------------------------------------------------------


def test_repeated_edge_gives_a_one_key_dict():
    rec = Recorder()
    g = Graph()
    g.node("p", Identity())
    g.node("m", rec)
    g.edge("p", "m")
    g.edge("p", "m")
    g.fit([1.0])
    assert rec._seen[0][0] == {"p": {"type": "Tensor", "data": {"values": [1.0], "shape": [1]}}}


def test_merged_input_writes_each_value_form():
    rec = Recorder()
    g = Graph()
    g.node("t", Identity())
    g.node("j", Recorder({"k": [1, 2]}))
    g.node("m", rec)
    g.edge("t", "m")
    g.edge("j", "m")
    g.edge("t", "m")  # counted once
    g.fit([[1, 2]])
    assert rec._seen[0][0] == {
        "j": {"type": "Json", "data": {"k": [1, 2]}},
        "t": {"type": "Tensor", "data": {"values": [1.0, 2.0], "shape": [1, 2]}},
    }


def test_failing_fit_emits_no_completion_for_the_failing_node():
    class Boom(Counting):
        def fit(self, x, y):
            raise KeyError("k")

    g = Graph()
    c = Collector()
    g.on_event(c)
    g.node("a", Counting())
    g.node("b", Boom())
    g.node("c", Counting())
    g.edge("a", "b")
    g.edge("b", "c")
    with pytest.raises(RuntimeError) as err:
        g.fit([1.0, 2.0])
    assert str(err.value) == "Python fit() error: KeyError: 'k'"
    assert c.settle(3, lambda: g.fit([1.0, 2.0])) == [
        ("NodeStarted", "a"),
        ("NodeCompleted", "a"),
        ("NodeStarted", "b"),
    ]
    assert repr(g) == "Graph(3 nodes, 2 edges, fitted=false)"


def test_fit_summaries_name_the_output_form():
    g = Graph()
    c = Collector()
    g.on_event(c)
    g.node("t", Recorder([[1, 2, 3], [4, 5, 6]]))
    g.node("j", Recorder({"b": 1, "a": [True, None]}))
    g.node("e", Recorder("[]"))
    g.fit([0.0])
    c.settle(6, lambda: g.fit([0.0]))
    summaries = {e["node_id"]: e["output_summary"] for e in c.settled if e["event_type"] == "NodeCompleted"}
    assert summaries == {
        "t": "Tensor(shape=[2, 3], len=6)",
        "j": 'Json({"a":[true,null],"b":1})',
        "e": "Json([])",
    }


def test_cache_is_per_graph():
    f = Counting()
    for _ in range(2):
        g = Graph()
        g.node(f)
        g.fit([1.0, 2.0])
    assert len(f._fits) == 2


def test_cached_state_is_used_by_forward():
    class Stateful:
        def __init__(self):
            self._fits = 0

        def fit(self, x, y):
            self._fits += 1
            return {"n": self._fits}

        def forward(self, x, state):
            return [float(state["n"])]

    f = Stateful()
    g = Graph()
    g.node(f)
    g.fit([1.0])
    g.fit([2.0])
    g.fit([1.0])  # state of the first fit, from the cache
    assert f._fits == 2
    assert g.forward([9.0]) == [1.0]


# ---- local forward and run -----------------------------------------------------------


def test_run_with_a_failing_node_raises_its_text():
    class Fails(AddOne):
        def forward(self, x, state):
            raise ValueError("no input")

    g = Graph()
    g.node(Fails())
    with pytest.raises(RuntimeError, match="Python forward\\(\\) error: ValueError: no input"):
        g.run()


def test_forward_and_run_change_nothing():
    g = diamond(Recorder)
    g.fit([0.0])
    before = repr(g)
    g.forward([1.0])
    g.run()
    assert repr(g) == before


# ---- node(): capture -------------------------------------------------------------------


@pytest.fixture
def project_modules(tmp_path, monkeypatch):
    """Two project-local modules outside site-packages: the filter's module imports a helper."""
    (tmp_path / "acc_helper.py").write_text("def double(v):\n    return [2 * x for x in v]\n")
    (tmp_path / "acc_filters.py").write_text(
        textwrap.dedent(
            """
            import json
            import acc_helper

            class Doubler:
                _kind = "stateless"

                def fit(self, x, y):
                    return None

                def forward(self, x, state):
                    return acc_helper.double(x)
            """
        )
    )
    monkeypatch.syspath_prepend(str(tmp_path))
    yield
    for name in ("acc_filters", "acc_helper"):
        module = sys.modules.pop(name, None)
        if module is not None:
            try:
                cloudpickle.unregister_pickle_by_value(module)
            except ValueError:
                pass


def test_node_registers_project_modules_for_pickling_by_value(project_modules):
    import acc_filters

    registered = cloudpickle.cloudpickle._PICKLE_BY_VALUE_MODULES
    g = Graph()
    n = g.node(acc_filters.Doubler())
    assert {"acc_filters", "acc_helper"} <= registered
    assert "json" not in registered and "cloudpickle" not in registered
    assert g.filter_source(n).lstrip().startswith("import json")
    assert "class Doubler" in g.filter_source(n)
    g.fit([1.0])
    assert g.forward([1.0, 2.0]) == [2.0, 4.0]


# ---- conversions -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected",
    [
        ("-0", -0.0),
        ("1E2", 100.0),
        ("18446744073709551616", float(2**64)),
        ('"\\u00e9\\ud83d\\ude00"', "\u00e9\U0001f600"),
        ('{"b": 1, "a": {"d": 1, "c": 2}}', {"a": {"c": 2, "d": 1}, "b": 1}),
        ("[]", []),
        ("{}", {}),
        ("true", True),
    ],
)
def test_json_texts_come_back_parsed(text, expected):
    g = Graph()
    g.fit([0.0])
    got = g.forward(text)
    assert got == expected and type(got) is type(expected)
    if isinstance(expected, dict):
        assert list(got) == sorted(got)


def test_random_draw_with_the_default_seed():
    seen = []
    Study("s", [{"type": "float", "name": "x", "low": 0, "high": 10}], "random", 1, []).run(
        lambda p: seen.append(p["x"]) or {}
    )
    assert seen == [3.4329192209867343]


def test_auto_id_follows_the_objects_class_attribute():
    class Shown(AddOne):
        pass

    class Proxy(AddOne):
        @property
        def __class__(self):
            return Shown

        def __reduce__(self):
            return (Proxy, ())

    g = Graph()
    assert g.node(Proxy()) == "shown"
    g.fit([1.0])
    assert g.forward([1.0]) == [2.0]


# ---- events --------------------------------------------------------------------------------


def test_raising_callback_prints_nothing(capfd):
    g = Graph()
    calls = []

    def bad(event):
        calls.append((event["event_type"], event["run_id"]))
        raise ValueError("kept quiet")

    def wait_for(n):
        deadline = time.monotonic() + HANG_DEADLINE
        while len(calls) < n and time.monotonic() < deadline:
            time.sleep(0.005)

    class NotCallable:
        pass

    not_callable = NotCallable()
    gone = weakref.ref(not_callable)
    g.on_event(bad)
    g.on_event(not_callable)
    del not_callable
    g.node(AddOne())
    g.fit([1.0])
    wait_for(2)
    # The first event of another run comes after whatever the callback's
    # earlier calls would have printed, and after any further event of theirs.
    g.fit([1.0])
    wait_for(3)
    first_run = calls[0][1]
    assert [t for t, run in calls if run == first_run] == ["NodeStarted", "NodeCompleted"]
    assert calls[2][1] != first_run
    # The registration of a non-callable ends with the graph and lets go of
    # it: whatever its thread would have printed is out by then.
    del g
    gc.collect()
    deadline = time.monotonic() + HANG_DEADLINE
    while gone() is not None and time.monotonic() < deadline:
        time.sleep(0.005)
    assert gone() is None
    out, err = capfd.readouterr()
    assert out == "" and err == ""


def test_registration_ends_and_releases_its_callback_when_the_graph_goes():
    import gc
    import weakref

    class Callback:
        def __call__(self, event):
            pass

    cb = Callback()
    ref = weakref.ref(cb)
    g = Graph()
    g.node(AddOne())
    g.on_event(cb)
    g.fit([1.0])
    del cb, g
    gc.collect()
    deadline = time.monotonic() + HANG_DEADLINE
    while ref() is not None and time.monotonic() < deadline:
        time.sleep(0.005)
    assert ref() is None


def test_every_call_has_its_own_run_id():
    g = Graph()
    c = Collector()
    g.on_event(c)
    g.node(Recorder())
    g.fit([1.0])
    g.forward([1.0])
    g.forward([1.0])
    g.run()
    c.settle(8, g.run)
    assert len(c.settled) == 8
    run_ids = [e["run_id"] for e in c.settled[::2]]
    assert [r.rsplit("_", 1)[0] for r in run_ids] == ["graph_fit", "graph_forward", "graph_forward", "graph_run"]
    assert len(set(run_ids)) == 4
    assert all(len(r.rsplit("_", 1)[1]) >= 16 and int(r.rsplit("_", 1)[1], 16) for r in run_ids)
    with pytest.raises(AttributeError):
        g.run_ids = None  # a graph takes no attributes of its own


def test_import_starts_no_thread():
    import subprocess

    code = (
        "import os\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "import vorn\n"
        "g = vorn.Graph(); s = vorn.Study('s', [], 'grid', 1, [])\n"
        "print(before, len(os.listdir('/proc/self/task')))\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=HANG_DEADLINE)
    assert done.returncode == 0, done.stderr
    before, after = done.stdout.split()
    assert before == after


class Mutates:
    """A number whose conversion runs Python code that changes a list being read."""

    def __init__(self, action):
        self.action = action

    def __float__(self):
        self.action()
        return 2.0


def shrink_flat():
    data = [1.5] * 1000
    data.insert(0, Mutates(data.clear))
    return data, [2.0]


def shrink_row():
    row = [1.5] * 1000
    row.insert(0, Mutates(lambda: del_tail(row, 1)))
    return [row, [1.0, 1.0]], None  # the first row gives one number, the second two


def del_tail(lst, keep):
    del lst[keep:]


def replace_outer():
    outer = []
    outer.extend([[Mutates(lambda: outer.__setitem__(slice(None), [[3.0, 6.0]] * 2)), 1.0], [4.0, 5.0]])
    return outer, [[2.0, 1.0], [3.0, 6.0]]  # each row is read as the list stands when it is reached


@pytest.mark.parametrize("make", [shrink_flat, replace_outer])
def test_lists_changed_during_conversion_are_read_safely(make):
    g = Graph()
    g.fit([0.0])
    given, expected = make()
    assert g.forward(given) == expected


def test_row_shortened_during_conversion_is_ragged():
    g = Graph()
    g.fit([0.0])
    given, _ = shrink_row()
    with pytest.raises(RuntimeError, match="^Cannot convert"):
        g.forward(given)


# ---- borrows of every member -------------------------------------------------------------

GRAPHS = {}
SHARED_CALLS = {
    "len": len,
    "repr": repr,
    "str": str,
    "to_mermaid": lambda g: g.to_mermaid(),
    "to_graphviz": lambda g: g.to_graphviz(),
    "filter_source": lambda g: g.filter_source("x"),
    "filter_sources_dict": lambda g: g.filter_sources_dict(),
    "compile": lambda g: g.compile(),
    "on_event": lambda g: g.on_event(lambda event: None),
    "forward": lambda g: g.forward([1.0]),
    "run": lambda g: g.run(),
}
EXCLUSIVE_CALLS = {
    "node": lambda g: g.node(AddOne()),
    "edge": lambda g: g.edge("a", "b"),
    "connect": lambda g: g.connect("a", "b"),
    "fit": lambda g: g.fit([1.0]),
}


class Probe:
    """Calls one member of its graph from inside forward() and answers with what happened."""

    _kind = "stateless"

    def __init__(self, key, member):
        self.key = key
        self.member = member

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        mod = sys.modules[__name__]
        g = mod.GRAPHS[self.key]
        calls = {**mod.SHARED_CALLS, **mod.EXCLUSIVE_CALLS}
        try:
            calls[self.member](g)
        except RuntimeError as err:
            return '"' + str(err) + '"'
        return '"ok"'


@pytest.mark.parametrize("member", sorted(SHARED_CALLS) + sorted(EXCLUSIVE_CALLS))
def test_every_member_inside_fit_meets_the_exclusive_borrow(member):
    expected = "Already mutably borrowed" if member in SHARED_CALLS else "Already borrowed"
    g2 = Graph()
    GRAPHS["fit2"] = g2
    rec = Recorder()
    g2.node("p", Probe("fit2", member))
    g2.node("r", rec)
    g2.edge("p", "r")
    g2.fit([1.0])
    assert rec._seen[0][0] == expected


@pytest.mark.parametrize("member", sorted(SHARED_CALLS) + sorted(EXCLUSIVE_CALLS))
def test_every_member_inside_forward_meets_a_shared_borrow(member):
    g = Graph()
    GRAPHS["fwd"] = g
    g.node("p", Identity())
    g.fit([1.0])
    g.node("q", Probe("fwd", member))
    g.edge("p", "q")
    got = g.forward([1.0])
    if member in EXCLUSIVE_CALLS:
        assert got == "Already borrowed"
    elif member == "run":
        assert got.startswith("RuntimeError: ")  # the nested run feeds None to the first node
    else:
        assert got == "ok"
