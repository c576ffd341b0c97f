"""The same graphs fitted and run locally and through a real worker give the
same Python results: what filters are handed (lists of rows, flat lists,
NaN, labels, None for a stateless state), what they return (numpy arrays,
tuples, rows, dicts, NaN) and what the local conversion refuses."""

import math
import os
import sys

import pytest

from vorn import Graph

import differential_filters as f
from dataframe_cases import DATAFRAME_REFUSAL, FRAMES, PLACES, chained, frame_outcomes
from remote_filters import Recorder
from served_worker import ServedWorker

np = pytest.importorskip("numpy")

WORKER_PATH = os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", "")


@pytest.fixture(scope="module")
def worker(tmp_path_factory):
    with ServedWorker(tmp_path_factory.mktemp("worker"), WORKER_PATH, worker_id="differential") as w:
        w.health()
        w.address = f"ws://127.0.0.1:{w.port}"
        yield w


def same(a, b):
    """Equal, NaN equal to NaN, floats and lists compared as they nest."""
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


def chain(*nodes):
    return lambda: chained(*nodes)


def fan_out():
    g = Graph()
    g.node("left", f.Center())
    g.node("right", f.Scale(10.0))
    g.node("join", f.Join())
    g.edge("left", "join")
    g.edge("right", "join")
    return g


ROWS = [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [7.0, 8.0, 9.0], [10.0, 11.0, 12.0]]
FLAT = [1.0, 2.5, -3.0, 4.0]

CASES = [
    # graph, x, y
    ("center-rows", chain(f.Center()), ROWS, None),
    ("center-numpy", chain(f.Center()), np.asarray(ROWS), None),
    ("center-int-numpy", chain(f.Center()), np.arange(12, dtype=np.int32).reshape(4, 3), None),
    ("scale-flat", chain(f.Scale(2.0)), FLAT, None),
    ("scale-numpy-flat", chain(f.Scale(2.0)), np.asarray(FLAT), None),
    ("tuple-flat", chain(f.AsTuple()), FLAT, None),
    ("tuple-rows", chain(f.AsTuple()), ROWS, None),
    ("rows-out", chain(f.Rows()), FLAT, None),
    ("dict-out-rows", chain(f.Describe()), ROWS, [1.0, 0.0, 1.0, 0.0]),
    ("dict-out-flat", chain(f.Describe()), FLAT, None),
    ("labels-flat", chain(f.LabelMean()), ROWS, [1.0, 2.0, 3.0, 6.0]),
    ("labels-rows", chain(f.LabelMean()), FLAT, [[1.0, 2.0], [3.0, 6.0]]),
    ("labels-numpy", chain(f.LabelMean()), ROWS, np.asarray([1.0, 2.0, 3.0, 6.0])),
    ("nan-out", chain(f.WithNan()), ROWS, None),
    ("nan-in", chain(f.Describe()), [math.nan, 1.0], None),
    ("nan-through", chain(f.WithNan(), f.Scale(2.0)), FLAT, None),
    ("nan-scaled", chain(f.Scale(2.0)), [math.nan, 1.0, 2.0, math.nan, 3.0], None),
    ("stateless", chain(f.Stateless()), FLAT, None),
    ("chain", chain(f.Center(), f.Scale(0.5)), ROWS, None),
    ("fan-out-join", fan_out, ROWS, None),
    ("empty-list-out", chain(f.Returns(forward_value=[])), FLAT, None),
    ("bools-out", chain(f.Returns(forward_value=[True, False])), FLAT, None),
    ("json-text-out", chain(f.Returns(forward_value='{"a": [1, 2]}')), FLAT, None),
]


def run(build, x, y, workers=(), stream=False):
    g = build()
    for address in workers:
        g.add_worker(address)
    g.fit(x, y) if y is not None else g.fit(x)
    if stream:
        return g.forward(x, stream=True, chunk_size=2)
    return g.forward(x)


@pytest.mark.parametrize("name, build, x, y", CASES, ids=[c[0] for c in CASES])
def test_a_worker_gives_the_local_result(worker, name, build, x, y):
    local = run(build, x, y)
    remote = run(build, x, y, [worker.address])
    assert same(remote, local), (remote, local)


def test_a_join_is_handed_none_for_nan_and_infinities_wherever_it_runs(worker):
    # A join is handed its predecessors' outputs in their wire form, which
    # writes NaN and ±Infinity as null: locally, on a worker and in a stream.
    def build():
        g = Graph()
        g.node("left", f.Returns(forward_value=[math.nan, math.inf, -math.inf, 1.0]))
        g.node("right", f.Scale(10.0))
        g.node("join", f.JoinedValues())
        g.edge("left", "join")
        g.edge("right", "join")
        return g

    expected = {"left": [None, None, None, 1.0], "right": [10.0]}
    assert run(build, [1.0], None) == expected
    assert run(build, [1.0], None, [worker.address]) == expected
    assert run(build, [1.0], None, [worker.address], stream=True) == expected


STREAMED = [c for c in CASES if c[0] in
            ("center-rows", "center-numpy", "scale-flat", "tuple-rows", "nan-scaled", "chain", "labels-flat")]


@pytest.mark.parametrize("name, build, x, y", STREAMED, ids=[c[0] for c in STREAMED])
def test_a_stream_through_a_worker_gives_the_local_result(worker, name, build, x, y):
    # Row-wise filters: chunks of two rows give what the whole input gives.
    local = run(build, x, y)
    remote = run(build, x, y, [worker.address], stream=True)
    assert same(remote, local), (remote, local)


REFUSED = [
    ("none-out", chain(f.Returns(forward_value=None))),
    ("number-out", chain(f.Returns(forward_value=3.5))),
    ("text-out", chain(f.Returns(forward_value="not json"))),
    ("set-out", chain(f.Returns(forward_value={1, 2}))),
    ("ragged-out", chain(f.Returns(forward_value=[[1.0, 2.0], [3.0]]))),
    ("dict-nan-out", chain(f.Returns(forward_value={"x": math.nan}))),
    ("dict-object-out", chain(f.Returns(forward_value={"x": {1, 2}}))),
    ("none-state", chain(f.RefusedState(None))),
    ("number-state", chain(f.RefusedState(7))),
    ("set-state", chain(f.RefusedState({1, 2}))),
    ("ragged-state", chain(f.RefusedState([[1.0], [2.0, 3.0]]))),
]


@pytest.mark.parametrize("name, build", REFUSED, ids=[r[0] for r in REFUSED])
def test_what_the_local_conversion_refuses_a_worker_refuses(worker, name, build):
    with pytest.raises(RuntimeError) as local:
        run(build, FLAT, None)
    with pytest.raises(RuntimeError) as remote:
        run(build, FLAT, None, [worker.address])
    assert str(remote.value).startswith("remote: ")
    assert str(local.value) in str(remote.value), (str(local.value), str(remote.value))


# ---- a DataFrame is taken by its rows, on a worker as locally ---------------
# A run has no worker form (a worker sends back one output).
FRAME_PLACES = [p for p in PLACES if p != "run"]


@pytest.mark.parametrize("place", FRAME_PLACES)
@pytest.mark.parametrize("name", list(FRAMES))
def test_a_dataframe_on_a_worker_gives_what_the_numpy_array_of_its_data_gives(worker, name, place):
    pytest.importorskip("pandas")
    remote, local = frame_outcomes(name, place, worker.address)
    if name.startswith("text-"):
        # Refused here, before the worker, or by the worker's child.
        assert DATAFRAME_REFUSAL in local
        assert local.removeprefix("RuntimeError: ") in remote, (remote, local)
    else:
        assert same(remote, local), (remote, local)


# ---- lossy and non-finite results: refused alike, whole and streamed --------
# Complex numbers would keep only their real part and NaN in a dict has no
# strict JSON form: both are refused, with a text that says so, by the local
# conversion and by a worker's child alike.
REFUSED_CONVERSIONS = [
    # name, graph, x, words of the local text
    ("complex-numpy-flat", chain(f.AsComplex()), FLAT, "(dtype complex128)"),
    ("complex-numpy-rows", chain(f.AsComplex()), ROWS, "(dtype complex128)"),
    ("complex64-scalars", chain(f.ComplexScalars()), FLAT, "(dtype complex64)"),
    ("complex-python", chain(f.Returns(forward_value=[1.0, 2 + 1j])), FLAT, "(dtype complex)"),
    ("complex-state", chain(f.RefusedState(np.array([1.0, 1j]))), FLAT, "(dtype complex128)"),
    ("dict-nan-state", chain(f.MeanWithNan()), [1.0, math.nan], "the value at ['mean'] is NaN"),
    ("dict-inf-out", chain(f.Reciprocals()), [2.0, 0.0, 4.0, 1.0], "the value at ['inverse'][1] is Infinity"),
    ("dict-nan-out", chain(f.Returns(forward_value={"x": [1.0, {"y": -math.inf}]})), FLAT,
     "the value at ['x'][1]['y'] is -Infinity"),
]


@pytest.mark.parametrize("stream", [False, True], ids=["plain", "streamed"])
@pytest.mark.parametrize("name, build, x, words", REFUSED_CONVERSIONS, ids=[r[0] for r in REFUSED_CONVERSIONS])
def test_lossy_and_non_finite_results_are_refused_alike(worker, name, build, x, words, stream):
    with pytest.raises(RuntimeError) as local:
        run(build, x, None)
    with pytest.raises(RuntimeError) as remote:
        run(build, x, None, [worker.address], stream=stream)
    assert words in str(local.value)
    prefix = "TypeError: complex numbers have no Value form" if "complex" in name else \
        "RuntimeError: NaN and Infinity have no JSON form: "
    assert str(local.value).startswith(prefix), str(local.value)
    assert str(local.value) in str(remote.value), (str(local.value), str(remote.value))


def test_a_complex_input_is_refused_before_it_reaches_a_worker(worker):
    g = chain(f.Scale(2.0))()
    g.add_worker(worker.address)
    g.fit(FLAT)
    for given, dtype in ((np.array([1.0, 2j]), "complex128"), ([1.0, 2j], "complex")):
        with pytest.raises(TypeError, match=r"^complex numbers have no Value form \(dtype %s\)" % dtype):
            g.forward(given)


def test_a_stateless_node_never_sees_an_earlier_filters_state(worker):
    # The worker keeps states by node id: a fitted node "n0" first, then a
    # stateless filter under the same id.
    run(chain(f.Center()), ROWS, None, [worker.address])
    assert run(chain(f.Stateless()), FLAT, None, [worker.address]) == {"state_is_none": True, "x": FLAT}


class Model:
    def __init__(self, w):
        self.w = w


class ModelState:
    """A fitted model as its state: a worker keeps it (pickled), locally it is refused."""

    def fit(self, x, y=None):
        return Model(sum(x))

    def forward(self, x, state):
        return [v * state.w for v in x]


def test_a_fitted_object_state_is_a_worker_capability(worker):
    g = Graph()
    g.node("m", ModelState())
    g.add_worker(worker.address)
    g.fit([1.0, 2.0])
    assert g.forward([1.0, 2.0]) == [3.0, 6.0]


# ---- a worker's fitted state on the paths that follow a fit ----------------
# A state fitted on a worker as a Python object (a dict holding a numpy
# array) comes back pickled, in a wrapper only a worker reads: the paths
# that run the graph here refuse it by its node, those through the worker
# use it. A state of plain values runs wherever the graph runs.


def fixed_then(node):
    def build():
        g = Graph()
        g.node("src", f.Fixed())
        g.node("m", node)
        g.edge("src", "m")
        return g
    return build


def with_a_node_forced_local(call):
    def forced(g):
        g.node("after", f.Scale(1.0), target="local")
        g.edge("m", "after")
        return call(g)
    return forced


STATE_PATHS = {
    # path: (call, where it runs after a worker fit)
    "run": (lambda g: g.run(), "here"),
    "forward-with-a-node-forced-local": (with_a_node_forced_local(lambda g: g.forward([0.0])), "here"),
    # A node forced local keeps a stream here too.
    "forward-streamed-with-a-node-forced-local": (
        with_a_node_forced_local(lambda g: g.forward([0.0], stream=True, chunk_size=2)), "here"),
    "forward": (lambda g: g.forward([0.0]), "worker"),
    "forward-streamed": (lambda g: g.forward([0.0], stream=True, chunk_size=2), "worker"),
}


@pytest.mark.parametrize("as_array", [True, False], ids=["object-state", "plain-state"])
@pytest.mark.parametrize("path", list(STATE_PATHS))
def test_a_worker_fitted_state_is_never_handed_over_in_its_wrapper(worker, path, as_array):
    call, where = STATE_PATHS[path]
    # The same numbers from a graph fitted here (only plain values can be).
    here = fixed_then(f.SumScale(False))()
    here.fit([0.0])
    expected = call(here)
    node = f.SumScale(as_array)
    g = fixed_then(node)()
    g.add_worker(worker.address)
    g.fit([0.0])
    if as_array and where == "here":
        with pytest.raises(RuntimeError, match=r"node `m`: its state was fitted on a worker as a Python object"):
            call(g)
        assert node._handed == []
    else:
        assert call(g) == expected
        if where == "here":
            assert node._handed == [{"sum": [7.0]}]
    assert not any(isinstance(s, dict) and "__pickle_b64__" in s for s in node._handed)


def test_a_stream_of_many_chunks_runs_each_chunk_once_in_order(worker):
    # Chunks sent back to back reach the worker's child ahead of their turn;
    # the stream's child still runs each chunk once, one after another (its
    # filter counts its calls, from where the child's first chunk finds it).
    x = [float(i) for i in range(201)]
    g = chain(f.CallCount())()
    g.add_worker(worker.address)
    g.fit(x)
    for _ in range(3):
        out = g.forward(x, stream=True, chunk_size=2)
        assert [v - out[0] for v in out] == [float(i // 2) for i in range(201)]


class CountedBlob:
    """A fitted model of `size` bytes that notes each time it is unpickled
    (a line in the file `log`)."""

    def __init__(self, log, size):
        self.log = log
        self.blob = bytes(range(256)) * (size // 256)

    def __setstate__(self, state):
        self.__dict__.update(state)
        with open(self.log, "a") as f:
            f.write("unpickled\n")


class BlobFit:
    """Fits a CountedBlob; its forward adds the blob's length to each value.
    An evolving one (`carries`) carries its output on as the next chunk's
    state and adds the first value of what it is handed as a state."""

    def __init__(self, log, size, carries=False):
        self.log = log
        self.size = size
        if carries:
            self._stream_mode = "evolving"

    def fit(self, x, y=None):
        return CountedBlob(self.log, self.size)

    def forward(self, x, state):
        add = float(len(state.blob)) if isinstance(state, CountedBlob) else state[0]
        return [v + add for v in x]


def unpickled(log):
    with open(log) as f:
        return len(f.read().splitlines())


def test_a_stream_hands_its_child_a_fitted_model_once_whatever_its_chunks(worker, tmp_path):
    # A model of some MiB streamed as many one-row chunks: the stream's child
    # is given it, and unpickles it, once, not with every chunk.
    log = str(tmp_path / "unpickles")
    open(log, "w").close()
    size = 3 * 2**20
    x = [float(i) for i in range(40)]
    g = chain(BlobFit(log, size))()
    g.add_worker(worker.address)
    g.fit([0.0])
    open(log, "w").close()  # the fit's own forward unpickled it too
    assert g.forward(x, stream=True, chunk_size=1) == [v + size for v in x]
    assert unpickled(log) == 1
    # Another stream of the same plan has a child of its own, given it once too.
    assert g.forward(x[:5], stream=True, chunk_size=1) == [v + size for v in x[:5]]
    assert unpickled(log) == 2


class Appends:
    """Appends to the list in its state and answers with its length: a
    filter that changes its state as it runs."""

    def fit(self, x, y=None):
        return {"seen": []}

    def forward(self, x, state):
        state["seen"].append(len(x))
        return [float(len(state["seen"]))] * len(x)


def test_a_state_of_plain_values_is_each_chunks_own_as_locally(worker):
    # What a filter does to its plain state in one chunk is not seen in the
    # next, through a worker as locally (each call gets its own values).
    local = chain(Appends())()
    local.fit([0.0])
    expected = local.forward([1.0, 2.0, 3.0], stream=True, chunk_size=1)
    assert expected == [1.0, 1.0, 1.0]
    g = chain(Appends())()
    g.add_worker(worker.address)
    g.fit([0.0])
    assert g.forward([1.0, 2.0, 3.0], stream=True, chunk_size=1) == expected


def test_a_stream_whose_state_changes_from_chunk_to_chunk_gets_each_chunks_own(worker, tmp_path):
    # An evolving node begins with its fitted model and goes on with the
    # output it carries: each chunk is run with the state it has then.
    log = str(tmp_path / "unpickles")
    g = chain(BlobFit(log, 1024, carries=True))()
    g.add_worker(worker.address)
    g.fit([0.0])
    out = g.forward([1.0, 2.0, 3.0, 4.0], stream=True, chunk_size=1)
    # 1 + 1024; then 2 + 1025; 3 + 1027; 4 + 1030.
    assert out == [1025.0, 1027.0, 1030.0, 1034.0]


# ---- stream modes and failures ---------------------------------------------
# Kept apart from the tables above. A filter that asks for a stream mode
# (`_stream_mode`) streams through a worker as it does locally: a barrier
# (a sort, a mean over all rows) is handed the whole input once, an evolving
# filter carries its output for one chunk on to the next.

SEVEN = [3.0, 1.0, 4.0, 1.5, 5.0, 9.0, 2.0]
# More rows than a worker runs in one piece when they come by reference.
MANY_ROWS = [[float((i * 37) % 101), float(i)] for i in range(1100)]

def fan_out_with(left):
    """The fan-out graph above with another filter on its left branch."""
    def build():
        g = Graph()
        g.node("left", left)
        g.node("right", f.Scale(10.0))
        g.node("join", f.Join())
        g.edge("left", "join")
        g.edge("right", "join")
        return g
    return build


MODE_CASES = [
    # graph, x, y
    ("barrier-sort-flat", chain(f.SortDown()), SEVEN, None),
    ("barrier-sort-rows", chain(f.SortDown()), ROWS, None),
    ("barrier-mean", chain(f.CenterAll()), ROWS, None),
    ("barrier-after-independent", chain(f.Scale(2.0), f.SortDown()), SEVEN, None),
    ("independent-after-barrier", chain(f.CenterAll(), f.Scale(2.0)), ROWS, None),
    ("evolving-running-sum", chain(f.RunningSum()), SEVEN, None),
    ("evolving-after-independent", chain(f.Scale(2.0), f.RunningSum()), SEVEN, None),
    # A graph that is not a chain, with such a filter on one branch.
    ("fan-out-barrier", fan_out_with(f.CenterAll()), ROWS, None),
    ("fan-out-evolving", fan_out_with(f.RunningSum()), SEVEN, None),
]


@pytest.mark.parametrize("name, build, x, y", MODE_CASES, ids=[c[0] for c in MODE_CASES])
@pytest.mark.parametrize("stream", [False, True], ids=["plain", "streamed"])
def test_a_filters_stream_mode_gives_the_local_result_through_a_worker(worker, name, build, x, y, stream):
    local = run(build, x, y)
    remote = run(build, x, y, [worker.address], stream=stream)
    assert same(remote, local), (remote, local)


def recorded_beside(other):
    """A graph whose recorder runs on the branch beside `other`, joined after."""
    def build(log):
        g = Graph()
        g.node("other", other)
        g.node("recorder", Recorder(log))
        g.node("join", f.Join())
        g.edge("other", "join")
        g.edge("recorder", "join")
        return g
    return build


def recorded_in_chain(before, after):
    def build(log):
        return chain(*before, Recorder(log), *after)()
    return build


STREAM_CALLS = [
    # name, graph of a recorder, how many values each of its calls is handed (five in chunks of two)
    ("chain-of-independent-filters", recorded_in_chain([f.Scale(2.0)], [f.Scale(2.0)]), [2, 2, 1]),
    ("chain-before-a-barrier", recorded_in_chain([], [f.SortDown()]), [2, 2, 1]),
    ("chain-after-a-barrier", recorded_in_chain([f.SortDown()], []), [5]),
    ("branch-beside-independent-filters", recorded_beside(f.Scale(2.0)), [2, 2, 1]),
    ("branch-beside-a-barrier", recorded_beside(f.CenterAll()), [5]),
    ("branch-beside-an-evolving-filter", recorded_beside(f.RunningSum()), [5]),
]


@pytest.mark.parametrize("name, build, calls", STREAM_CALLS, ids=[c[0] for c in STREAM_CALLS])
def test_a_barrier_in_a_streamed_graph_that_is_no_chain_runs_the_whole_graph_once(worker, tmp_path, name, build,
                                                                                 calls):
    # In a chain, the filters before a barrier run chunk by chunk. A graph
    # that is not a chain, with a barrier (or an evolving filter) anywhere,
    # runs whole, once, on the joined chunks: a filter on another branch is
    # then called once.
    log = tmp_path / "calls"
    g = build(str(log))
    g.add_worker(worker.address)
    g.fit(FIVE)
    log.unlink(missing_ok=True)
    g.forward(FIVE, stream=True, chunk_size=2)
    assert [int(line.split()[1]) for line in log.read_text().splitlines()] == calls


def test_a_large_plain_forward_through_a_barrier_gives_the_local_result(worker):
    build = chain(f.Scale(1.0), f.SortDown())
    local = run(build, MANY_ROWS, None)
    assert len(local) == 1100 and local[0][0] == 100.0
    assert same(run(build, MANY_ROWS, None, [worker.address]), local)


# ---- what a stream returns, kind by kind --------------------------------------
# Chunk outputs that are tensors of one row width are joined by rows, and a
# single output (one chunk, or a barrier's one answer) is itself: the stream
# then gives what the local stream gives, which runs the whole input in one
# piece ("whole"). Outputs of several chunks that no rule joins (dicts, JSON
# text, kinds or row widths that differ from chunk to chunk) come back as a
# list, each what a local forward of its chunk returns ("chunks").

FIVE = [1.0, 2.5, -3.0, 4.0, 5.5]
FIVE_ROWS = ROWS + [[13.0, 14.0, 15.0]]
ONE_COLUMN = [[1.0], [2.0], [3.0]]

STREAM_RESULTS = [
    # name, graph, x, chunk size, expected like
    ("tensors-flat-several", chain(f.Scale(2.0)), FIVE, 2, "whole"),
    ("tensors-rows-several", chain(f.Center()), FIVE_ROWS, 2, "whole"),
    ("tensors-rows-one", chain(f.Center()), FIVE_ROWS, 100, "whole"),
    ("dicts-flat-several", chain(f.ChunkSummary()), FIVE, 2, "chunks"),
    ("dicts-rows-several", chain(f.ChunkSummary()), FIVE_ROWS, 2, "chunks"),
    ("dicts-after-tensors-several", chain(f.Scale(2.0), f.ChunkSummary()), FIVE, 2, "chunks"),
    ("dicts-one", chain(f.ChunkSummary()), FIVE, 100, "whole"),
    ("dicts-rows-one", chain(f.ChunkSummary()), FIVE_ROWS, 5, "whole"),
    ("json-numbers-several", chain(f.JsonText(as_number=True)), FIVE, 2, "chunks"),
    ("json-number-one", chain(f.JsonText(as_number=True)), FIVE, 100, "whole"),
    ("json-strings-several", chain(f.JsonText(as_number=False)), FIVE_ROWS, 2, "chunks"),
    ("json-string-one", chain(f.JsonText(as_number=False)), FIVE_ROWS, 100, "whole"),
    ("mixed-kinds-flat-several", chain(f.KindByLength()), FIVE, 2, "chunks"),
    ("mixed-kinds-rows-several", chain(f.KindByLength()), FIVE_ROWS, 2, "chunks"),
    ("mixed-kinds-one", chain(f.KindByLength()), FIVE, 100, "whole"),
    ("row-widths-differ-several", chain(f.WidthByLength()), FIVE, 2, "chunks"),
    # A vector for one chunk, rows of one value for the next.
    ("vector-and-rows-of-one-several", chain(f.FlatWhenTwo()), ONE_COLUMN, 2, "chunks"),
    ("barrier-dict-flat-several", chain(f.SummaryAll()), FIVE, 2, "whole"),
    ("barrier-dict-rows-several", chain(f.SummaryAll()), FIVE_ROWS, 2, "whole"),
]


def local_stream(build, x, chunk_size, like):
    g = build()
    g.fit(x)
    if like == "whole":
        return g.forward(x, stream=True, chunk_size=chunk_size)
    return [g.forward(x[i:i + chunk_size]) for i in range(0, len(x), chunk_size)]


@pytest.mark.parametrize("name, build, x, chunk_size, like", STREAM_RESULTS, ids=[c[0] for c in STREAM_RESULTS])
def test_a_stream_through_a_worker_gives_each_output_as_a_local_forward(worker, name, build, x, chunk_size, like):
    g = build()
    g.add_worker(worker.address)
    g.fit(x)
    remote = g.forward(x, stream=True, chunk_size=chunk_size)
    local = local_stream(build, x, chunk_size, like)
    assert same(remote, local), (remote, local)



# ---- filters that empty chunks ------------------------------------------------
# A filter that drops rows (outliers, missing values) empties some chunks: an
# empty chunk adds nothing to the join, whatever the other chunks' width, and
# a barrier after it is handed the rows that are left. Six rows in chunks of
# two, the first values ordered so that the rows below 3 fill the chunk named.

FIRST_VALUES = {
    "first": [1.0, 2.0, 5.0, 6.0, 7.0, 1.0],
    "middle": [5.0, 6.0, 1.0, 2.0, 7.0, 8.0],
    "last": [5.0, 6.0, 7.0, 1.0, 1.0, 2.0],
    "every": [1.0, 2.0, 0.0, 1.0, 2.0, 1.0],
}

DROPPING = [
    (f"{emptied}-{shape}-{kind}-{after}", (firsts if shape == "flat" else [[v, v] for v in firsts]), as_numpy, after)
    for emptied, firsts in FIRST_VALUES.items()
    for shape in ["rows", "flat"]
    for kind, as_numpy in [("lists", False), ("numpy", True)]
    for after in ["alone", "barrier"]
]


@pytest.mark.parametrize("name, x, as_numpy, after", DROPPING, ids=[c[0] for c in DROPPING])
def test_a_stream_whose_filter_empties_chunks_gives_its_forward(worker, name, x, as_numpy, after):
    nodes = [f.KeepAtLeast(3.0, as_numpy)] + ([f.SortDown()] if after == "barrier" else [])
    g = chain(*nodes)()
    g.add_worker(worker.address)
    g.fit(x)
    streamed = g.forward(x, stream=True, chunk_size=2)
    whole = g.forward(x)
    assert same(streamed, whole), (streamed, whole)
    local = chain(*nodes)()
    local.fit(x)
    assert same(streamed, local.forward(x)), streamed


# ---- what a barrier is handed -------------------------------------------------
# A barrier is handed what a forward of the whole input hands it, however the
# stream is cut: one-column input (lists, numpy, a DataFrame) as rows of one
# value, a vector as a vector; alone or after another filter.


def barrier_input(kind):
    if kind == "dataframe":
        pd = pytest.importorskip("pandas")
        return pd.DataFrame({"v": [1.0, 2.0, 3.0]})
    return {"lists": ONE_COLUMN, "numpy": np.ones((3, 1)), "vector": [1.0, 2.0, 3.0]}[kind]


BARRIER_INPUTS = [("lists", [3, 1]), ("numpy", [3, 1]), ("dataframe", [3, 1]), ("vector", [3])]


@pytest.mark.parametrize("before", [[], [f.Scale(1.0)]], ids=["alone", "after-a-filter"])
@pytest.mark.parametrize("chunk_size", [2, 100])
@pytest.mark.parametrize("kind, shape", BARRIER_INPUTS, ids=[c[0] for c in BARRIER_INPUTS])
def test_a_barrier_is_handed_what_a_forward_hands_it(worker, kind, shape, chunk_size, before):
    x = barrier_input(kind)
    expected = {"shape": shape}
    local = chain(*before, f.ShapeAll())()
    local.fit(x)
    assert local.forward(x) == expected
    assert local.forward(x, stream=True, chunk_size=chunk_size) == expected
    g = chain(*before, f.ShapeAll())()
    g.add_worker(worker.address)
    g.fit(x)
    assert g.forward(x) == expected
    assert g.forward(x, stream=True, chunk_size=chunk_size) == expected


def test_a_barrier_refuses_a_vector_beside_rows_of_one_value(worker):
    # No forward of the whole input hands a barrier both forms: the stream
    # fails rather than guess which one the filter meant.
    g = chain(f.FlatWhenTwo(), f.ShapeAll())()
    g.add_worker(worker.address)
    g.fit(ONE_COLUMN)
    assert g.forward(ONE_COLUMN) == {"shape": [3, 1]}
    with pytest.raises(RuntimeError) as refused:
        g.forward(ONE_COLUMN, stream=True, chunk_size=2)
    text = str(refused.value)
    assert text.startswith("stream error: "), text
    assert "barrier chunks have different widths: 1 (a vector) and 1" in text, text


FAILING = [
    # method, exception raised, its words, the text after the fixed prefixes
    ("fit", "ValueError", "boom", "ValueError: boom"),
    ("fit", "MemoryError", "", "MemoryError: "),
    ("forward", "ValueError", "boom", "ValueError: boom"),
    ("forward", "MemoryError", "", "MemoryError: "),
    # Every word is kept: a NUL ends nothing, and a lone surrogate (a byte
    # read with surrogateescape), which UTF-8 cannot carry, reads as its escape.
    ("fit", "ValueError", "before\x00after", "ValueError: before\x00after"),
    ("forward", "ValueError", "before\x00after", "ValueError: before\x00after"),
    ("fit", "ValueError", "byte \udcff read", "ValueError: byte \\udcff read"),
    ("forward", "ValueError", "byte \udcff read", "ValueError: byte \\udcff read"),
    ("fit", "OddlyNamed", "boom", "Odd\\udcffName: boom"),
]
FAILING_IDS = ["fit-ValueError", "fit-MemoryError", "forward-ValueError", "forward-MemoryError",
               "fit-nul", "forward-nul", "fit-surrogate", "forward-surrogate", "fit-odd-type-name"]


@pytest.mark.parametrize("method, exc, words, text", FAILING, ids=FAILING_IDS)
@pytest.mark.parametrize("stream", [False, True], ids=["plain", "streamed"])
def test_a_filters_exception_reads_alike_locally_and_through_a_worker(worker, method, exc, words, text, stream):
    build = chain(f.Raises(method, exc, words))
    with pytest.raises(RuntimeError) as local:
        run(build, FLAT, None, stream=stream)
    with pytest.raises(RuntimeError) as remote:
        run(build, FLAT, None, [worker.address], stream=stream)
    # A fit runs forward too: a forward that raises fails the fit.
    prefix = "Python forward() error: " if method == "forward" else "Python fit() error: "
    assert str(local.value).split("\n")[0] == prefix + text
    assert str(remote.value).split("\n")[0] == "remote: Python error: " + text
    # The user's frames come with it, the worker child's own do not.
    assert ", in _raise\n" in str(remote.value), str(remote.value)
    assert "_answer_command" not in str(remote.value) and "cmd_fit" not in str(remote.value)
    # Locally the filter's exception is the cause.
    assert type(local.value.__cause__).__name__ == exc
