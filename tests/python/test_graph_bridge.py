"""node(): ids, configuration fingerprints, pickling, captured sources, and the
filter bridge's metadata and error texts."""

import sys
import threading
import traceback

import pytest

from vorn import Graph

import graph_filters
from graph_filters import AddOne, Counting, Identity, Scale


class MyFilter(AddOne):
    pass


class PCA(AddOne):
    pass


class HTTPServerFilter(AddOne):
    pass


@pytest.mark.parametrize(
    "cls, expected",
    [(MyFilter, "my_filter"), (PCA, "p_c_a"), (HTTPServerFilter, "h_t_t_p_server_filter"), (AddOne, "add_one")],
)
def test_auto_id_is_snake_case_of_class_name(cls, expected):
    assert Graph().node(cls()) == expected


def test_non_ascii_class_names_keep_their_letters():
    cls = type("ÉtéFilter", (AddOne,), {})
    assert Graph().node(cls()) == "Été_filter"  # only ASCII letters are lowered


def test_repeated_ids_get_counters():
    g = Graph()
    assert [g.node(MyFilter()) for _ in range(3)] == ["my_filter", "my_filter_2", "my_filter_3"]
    assert g.node("scaler", AddOne()) == "scaler"
    assert g.node("scaler", AddOne()) == "scaler_2"
    assert g.node("my_filter_4", AddOne()) == "my_filter_4"
    assert g.node(MyFilter()) == "my_filter_5"
    assert len(g) == 7
    # An explicit id may take the suffix the counter reaches next; a taken
    # suffixed id gets a suffix of its own.
    assert g.node("scaler_3", AddOne()) == "scaler_3"
    assert g.node("scaler", AddOne()) == "scaler_4"
    assert g.node("scaler_2", AddOne()) == "scaler_2_2"
    assert g.node("scaler", AddOne()) == "scaler_5"


@pytest.mark.parametrize("args", [(), (AddOne(), AddOne(), AddOne())])
def test_node_takes_one_or_two_positional_arguments(args):
    g = Graph()
    with pytest.raises(ValueError) as err:
        g.node(*args)
    assert str(err.value) == f"node() takes 1 or 2 positional arguments, got {len(args)}"
    assert len(g) == 0


def test_explicit_id_must_be_str():
    with pytest.raises(TypeError):
        Graph().node(3, AddOne())


def test_target_is_kept_and_local_route_still_works():
    g = Graph()
    a = g.node(AddOne(), target="gpu")
    b = g.node("model", AddOne(), target="local")
    g.edge(a, b)
    g.fit([0.0])
    assert g.forward([1.0]) == [3.0]


def test_public_attributes_must_be_json_serializable():
    class Bad(AddOne):
        def __init__(self):
            self.handle = object()

    class PrivateOk(AddOne):
        def __init__(self):
            self._handle = object()

    g = Graph()
    with pytest.raises(TypeError, match="not JSON serializable"):
        g.node(Bad())
    assert len(g) == 0
    assert g.node(PrivateOk()) == "private_ok"


def test_object_without_dict_raises_attribute_error():
    class Slotted:
        __slots__ = ()

        def fit(self, x, y):
            return None

        def forward(self, x, s):
            return x

    with pytest.raises(AttributeError):
        Graph().node(Slotted())


def test_unpicklable_filter_raises_and_leaves_graph_unchanged():
    class Locked(AddOne):
        def __init__(self):
            self._lock = threading.Lock()

    g = Graph()
    with pytest.raises(TypeError):
        g.node(Locked())
    assert len(g) == 0 and g.filter_sources_dict() == {}


def fit_calls_for(first, second):
    """Fits two roots of one graph on the same input; equal configurations share a cached state."""
    g = Graph()
    g.node(first)
    g.node(second)
    g.fit([1.0, 2.0, 3.0])
    return len(first._fits) + len(second._fits)


def test_config_hash_covers_class_and_public_attributes():
    assert fit_calls_for(Counting(1.0), Counting(1.0)) == 1
    assert fit_calls_for(Counting(1.0), Counting(2.0)) == 2

    class OtherCounting(Counting):
        pass

    assert fit_calls_for(Counting(1.0), OtherCounting(1.0)) == 2

    a, b = Counting(1.0), Counting(1.0)
    a.extra, a.more = 1, 2
    b.more, b.extra = 2, 1  # attribute order does not matter
    assert fit_calls_for(a, b) == 1


def test_config_hash_is_fixed_when_the_node_is_added():
    g = Graph()
    f = Counting(1.0)
    g.node(f)
    g.fit([1.0])
    f.offset = 5.0  # the key stays that of offset 1.0
    g.fit([1.0])
    assert len(f._fits) == 1


def test_source_of_module_filter_is_the_whole_module():
    g = Graph()
    n = g.node(Counting())
    source = g.filter_source(n)
    assert graph_filters.SOURCE_MARKER in source
    assert "class Recorder" in source
    assert g.filter_sources_dict() == {n: source}
    assert g.filter_source("nope") is None


def test_source_follows_the_module_file_for_a_class_seen_before(tmp_path, monkeypatch):
    # A class's later node is not answered from its first when the file has
    # changed since; a class defined again is a new class with its own source.
    name = f"edited_filters_{tmp_path.name}".replace("-", "_")
    path = tmp_path / f"{name}.py"
    body = "class Edited:\n    def fit(self, x, y=None):\n        return None\n\n    def forward(self, x, s):\n        return x\n"
    path.write_text("# first\n" + body)
    monkeypatch.syspath_prepend(str(tmp_path))
    try:
        module = __import__(name)
        g = Graph()
        first = g.node(module.Edited())
        again = g.node(module.Edited())
        path.write_text("# second, longer\n" + body)
        edited = g.node(module.Edited())
        assert g.filter_source(first).startswith("# first\n")
        assert g.filter_source(again) == g.filter_source(first)
        assert g.filter_source(edited).startswith("# second, longer\n")
    finally:
        sys.modules.pop(name, None)


def test_interactively_defined_filter_has_empty_source():
    ns = {}
    exec("class Typed:\n    _kind = 'stateless'\n    def fit(self, x, y): return None\n    def forward(self, x, s): return x\n", ns)
    g = Graph()
    n = g.node(ns["Typed"]())
    assert g.filter_source(n) == ""
    assert g.filter_sources_dict() == {n: ""}


def test_stateless_kind_skips_fit_and_passes_none_state():
    from graph_filters import Recorder

    rec = Recorder(output=[4.0])
    g = Graph()
    g.node(rec)
    g.fit([1.0])
    assert rec._seen == [([1.0], None)]


def test_kind_is_read_from_the_instance_at_every_call():
    f = Counting()
    f._kind = "stateless"  # instance attribute: the filter is run as stateless

    g = Graph()
    g.node(f)
    with pytest.raises(RuntimeError, match="NoneType"):
        g.fit([1.0])  # forward receives None as state
    assert f._fits == []


def test_non_bool_cacheable_is_ignored():
    class Zero(Counting):
        _cacheable = 0

    g = Graph()
    g.node(Zero())
    g.fit([1.0])
    assert g.compile()["total_nodes"] == 1


@pytest.mark.parametrize(
    "method, exc, prefix",
    [
        ("fit", KeyError("k"), "Python fit() error: KeyError: 'k'"),
        ("fit", ValueError("bad input"), "Python fit() error: ValueError: bad input"),
        ("forward", ZeroDivisionError("zero"), "Python forward() error: ZeroDivisionError: zero"),
    ],
)
def test_filter_exceptions_become_runtime_errors_with_their_text(method, exc, prefix):
    class Raising(Counting):
        pass

    def raiser(self, *args):
        raise exc

    setattr(Raising, method, raiser)
    g = Graph()
    g.node(Raising())
    with pytest.raises(RuntimeError) as err:
        g.fit([1.0])
    assert str(err.value) == prefix
    # The filter's own exception is the error's cause, its traceback kept.
    assert type(err.value) is RuntimeError
    assert err.value.__cause__ is exc and err.value.__suppress_context__
    assert "in raiser\n" in "".join(traceback.format_exception(err.value))


class ForwardRaises(Counting):
    """Raises in forward when handed 99, so a fit on other data succeeds."""

    def forward(self, x, state):
        if 99.0 in x:
            raise ValueError("in forward")
        return x


class Unconvertible(Counting):
    def forward(self, x, state):
        return object()


@pytest.mark.parametrize("call", ["fit", "forward"])
def test_a_fit_or_forward_error_is_caused_by_the_filters_exception(call):
    g = Graph()
    g.node("a", Identity())
    g.node("b", ForwardRaises())
    g.edge("a", "b")
    if call == "forward":
        g.fit([1.0])
    with pytest.raises(RuntimeError) as err:
        g.fit([99.0]) if call == "fit" else g.forward([99.0])
    assert str(err.value) == "Python forward() error: ValueError: in forward"
    assert isinstance(err.value.__cause__, ValueError) and str(err.value.__cause__) == "in forward"


def test_an_error_not_raised_by_a_filter_has_no_cause_from_an_earlier_one():
    g = Graph()
    g.node("b", ForwardRaises())
    with pytest.raises(RuntimeError) as first:
        g.fit([99.0])
    assert first.value.__cause__ is not None
    h = Graph()
    h.node("u", Unconvertible())
    with pytest.raises(RuntimeError) as refused:
        h.fit([1.0])
    assert refused.value.__cause__ is None
    # The same graph again: its earlier filter exception is not kept for a later error.
    g.node("c", Unconvertible())
    g.edge("b", "c")
    with pytest.raises(RuntimeError) as again:
        g.fit([1.0])
    assert again.value.__cause__ is None


def test_an_error_of_another_branch_has_no_cause_from_a_filter_that_raised_beside_it():
    # Two roots run as parallel branches; the first branch's error is the
    # one reported, while the second's filter raised too.
    class UnconvertibleAt99(Counting):
        def forward(self, x, state):
            return object() if 99.0 in x else x

    g = Graph()
    g.node("u", UnconvertibleAt99())
    g.node("b", ForwardRaises())
    g.fit([1.0])
    with pytest.raises(RuntimeError) as err:
        g.forward([99.0])
    assert "in forward" not in str(err.value)
    assert err.value.__cause__ is None


def test_exception_whose_str_fails_is_described():
    class Ugly(Exception):
        def __str__(self):
            raise ValueError("no")

    class Raising(Counting):
        def fit(self, x, y):
            raise Ugly()

    g = Graph()
    g.node(Raising())
    with pytest.raises(RuntimeError) as err:
        g.fit([1.0])
    assert str(err.value).endswith("Ugly: <exception str() failed>")
    assert "test_exception_whose_str_fails_is_described.<locals>.Ugly" in str(err.value)


def test_missing_methods_fail_like_python():
    class NoForward:
        _kind = "stateless"

        def fit(self, x, y):
            return None

    g = Graph()
    g.node(NoForward())
    with pytest.raises(RuntimeError, match="^Python forward\\(\\) error: AttributeError"):
        g.fit([1.0])


def test_filter_stays_alive_while_graph_holds_it():
    import gc
    import weakref

    f = Scale(2.0)
    ref = weakref.ref(f)
    g = Graph()
    g.node(f)
    del f
    gc.collect()
    assert ref() is not None
    del g
    gc.collect()
    assert ref() is None
