"""The worker's Python child script, run from the source tree the way the
worker runs it (its parts joined as the build joins them, passed to the
interpreter's -c option) and spoken to over its line
protocol: one JSON command a line in, one JSON reply a line out. Every test
runs with each line codec the child may use: orjson, and the standard
library alone (orjson hidden)."""

import array
import base64
import colorsys
import fractions
import json
import math
import os
import pickle
import select
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import cloudpickle
import pytest

from dataframe_cases import DATAFRAME_REFUSAL, FRAMES, frame_case
from processes import HANG_DEADLINE, kill, running

SCRIPT_PARTS = Path(__file__).resolve().parents[2] / "host" / "src" / "children" / "script"


def script_text():
    """The program the worker embeds: the parts parts.txt names, in its order."""
    names = [line.strip() for line in (SCRIPT_PARTS / "parts.txt").read_text().splitlines()
             if line.strip() and not line.startswith("#")]
    texts = [(SCRIPT_PARTS / name).read_text() for name in names]
    assert all(text.endswith("\n") for text in texts), "a part must end with a newline"
    return "".join(texts)


SCRIPT = script_text()

# Filters defined here travel by value, as a client's filters do.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


def b64(data):
    return base64.b64encode(data).decode("ascii")


def pickled(obj):
    return b64(cloudpickle.dumps(obj))


def tensor(values, shape=None):
    """A tensor in the JSON value form."""
    return {"type": "Tensor", "data": {"values": values, "shape": shape or [len(values)]}}


def f64(values, shape=None):
    """A tensor as the worker sends it: its floats' little-endian bytes in Base64."""
    raw = array.array("d", values)
    if sys.byteorder == "big":
        raw.byteswap()
    return {"type": "F64", "data": {"shape": shape or [len(values)], "b64": base64.b64encode(raw).decode("ascii")}}


def jvalue(doc):
    return {"type": "Json", "data": doc}


EMPTY = {"type": "Empty"}

REFUSAL = "RuntimeError: Cannot convert Python object to Value. Expected list, 2D list, dict, or JSON string."


def seen(form):
    """What a result form stands for: a tensor as (shape, values) with None
    for NaN (which equals nothing, not even itself), JSON text as its
    document, a str as ("str", text), a pickle as the object."""
    kind = form["type"]
    if kind == "F64" and "at" in form:
        raise AssertionError("bytes after the line are read with seen_after()")
    if kind == "F64":
        raw = array.array("d", base64.b64decode(form["b64"], validate=True))
        if sys.byteorder == "big":
            raw.byteswap()
        return form["shape"], [None if math.isnan(v) else v for v in raw]
    if kind == "Json":
        return json.loads(form["text"])
    if kind == "Str":
        return "str", form["text"]
    if kind == "Pickle":
        return pickle.loads(base64.b64decode(form["b64"]))
    raise AssertionError(form)


def result(reply):
    assert reply["ok"] is True, reply
    return seen(reply["result"])


CODECS = ["orjson", "stdlib"]


class Child:
    def __init__(self, codec="stdlib", prelude=""):
        """`prelude`: code run before the script (a stand-in module, say)."""
        self.err = tempfile.TemporaryFile()
        # Without orjson the child writes and reads with the standard library.
        hide = "import sys\nsys.modules['orjson'] = None\n" if codec == "stdlib" else ""
        self.proc = subprocess.Popen(
            [sys.executable, "-c", hide + prelude + SCRIPT],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self.err,
        )
        self.buf = b""

    def write(self, raw):
        self.proc.stdin.write(raw)
        self.proc.stdin.flush()

    def line(self, timeout=HANG_DEADLINE):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            assert left > 0, "no reply in time"
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 1 << 20)
                if not chunk:
                    return None
                self.buf += chunk
        raw, self.buf = self.buf.split(b"\n", 1)
        return raw.decode("ascii")

    def ask(self, command):
        self.write(json.dumps(command).encode() + b"\n")
        raw = self.line()
        assert raw is not None, "child closed its output"
        return json.loads(raw)

    def take(self, count, timeout=HANG_DEADLINE):
        """The next `count` bytes of output."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while len(self.buf) < count:
            left = deadline - time.monotonic()
            assert left > 0, "no bytes in time"
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 1 << 20)
                assert chunk, "child closed its output"
                self.buf += chunk
        data, self.buf = self.buf[:count], self.buf[count:]
        return data

    def ask_attached(self, command, after):
        """A command as the worker sends one with tensor bytes after its line;
        the reply and the bytes after its line."""
        self.write(b'{"attached":%d,' % len(after) + json.dumps(command).encode()[1:] + b"\n" + after)
        raw = self.line()
        assert raw is not None, "child closed its output"
        assert raw.startswith('{"attached":'), raw
        reply = json.loads(raw)
        return reply, self.take(reply["attached"])

    def load(self, **filters):
        items = [{"id": k, "pickle_b64": pickled(v)} for k, v in filters.items()]
        reply = self.ask({"cmd": "LOAD", "filters": items})
        assert reply["ok"] is True, reply

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=HANG_DEADLINE)
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.err.close()


@pytest.fixture(params=CODECS)
def child(request):
    if request.param == "orjson":
        pytest.importorskip("orjson")
    c = Child(request.param)
    try:
        yield c
    finally:
        c.close()


# Without torch (hidden, so that a test does not depend on the machine).
NO_TORCH = "import sys\nsys.modules['torch'] = None\n"


@pytest.fixture(params=CODECS)
def torchless_child(request):
    """A child whose interpreter cannot import torch, even where it is installed."""
    if request.param == "orjson":
        pytest.importorskip("orjson")
    c = Child(request.param, prelude=NO_TORCH)
    try:
        yield c
    finally:
        c.close()


class Mean:
    def fit(self, x, y):
        return {"mean": sum(x) / len(x)}

    def forward(self, x, state):
        return [v - state["mean"] for v in x]


class Echo:
    def fit(self, x, y):
        return {"x": self._show(x), "y": self._show(y)}

    def forward(self, x, state):
        return {"x": self._show(x), "state": self._show(state)}

    @staticmethod
    def _show(v):
        return {"bytes": list(v)} if isinstance(v, bytes) else v


class Returns:
    def __init__(self, value):
        self.value = value

    def fit(self, x, y):
        return self.value

    def forward(self, x, state):
        return self.value


class Raiser:
    def fit(self, x, y):
        raise RuntimeError("fit exploded")

    def forward(self, x, state):
        raise ValueError("bad input")


class Noisy:
    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        print("printed noise")
        sys.stdout.write("written noise\n")
        sys.stdout.flush()
        os.write(1, b"raw noise\n")
        return x


class ReadsStdin:
    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        return sys.stdin.read()


class Box:
    def __init__(self, items):
        self.items = items


class Restored:
    """Its state is a Python object of its own: it stays on the worker pickled."""

    def fit(self, x, y):
        return Box([1, 2, 3])

    def forward(self, x, state):
        return {"type": type(state).__name__, "value": state.items if isinstance(state, Box) else state}


class Recorder:
    """Fits by remembering the size of each batch it saw, in the object itself."""

    def __init__(self):
        self.sizes = []

    def fit(self, x, y):
        self.sizes.append(len(x["a"]) if isinstance(x, dict) else len(x))
        return {"sizes": list(self.sizes), "y": y}

    def forward(self, x, state):
        return x


class AddOne:
    def fit(self, x, y):
        return {"fitted": True}

    def forward(self, x, state):
        return [v + 1 for v in x]


class Stateful(AddOne):
    def __init__(self, tag):
        self.tag = tag

    def state_dict(self):
        return {"tag": self.tag}


class Doubles:
    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        return [2 * v for v in x]


class StateSeen:
    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        return state


def test_fit_and_forward_of_a_tensor(child):
    child.load(m=Mean())
    fit = child.ask({"cmd": "FIT", "node_id": "m", "data": tensor([1.0, 2.0, 6.0])})
    assert fit == {"ok": True, "result": {"type": "Json", "text": '{"mean": 3.0}'}}
    out = child.ask({"cmd": "FORWARD", "node_id": "m", "data": tensor([4.0]), "state": jvalue({"mean": 3.0})})
    assert out == {"ok": True, "result": {"type": "F64", "shape": [1], "b64": "AAAAAAAA8D8="}}
    assert result(out) == ([1], [1.0])


NAN = float("nan")
INF = float("inf")


@pytest.mark.parametrize(
    "value, handed",
    [
        # What the local bridge hands a filter: rows for two dimensions, flat otherwise.
        (tensor([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [3, 2]), [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]),
        (tensor([], [2, 0]), [[], []]),
        (tensor([], [0, 0]), []),
        (tensor([1.0, 2.0, 3.0, 4.0], [2, 1, 2]), [1.0, 2.0, 3.0, 4.0]),
        ({"type": "Tensor", "data": {"shape": [0]}}, []),
        # null in a tensor's values is NaN.
        (tensor([1.0, None, 3.0], [3]), [1.0, NAN, 3.0]),
        (tensor([None, 2.0], [1, 2]), [[NAN, 2.0]]),
        # As the worker sends tensors: every float exact, whatever its value.
        (f64([1.0, NAN, -INF, -0.0, 5e-324, 0.1 + 0.2], [3, 2]),
         [[1.0, NAN], [-INF, -0.0], [5e-324, 0.30000000000000004]]),
        (f64([INF, 1e16], [2]), [INF, 1e16]),
        (f64([], [0, 0]), []),
        (jvalue({"a": [1, "b", None]}), {"a": [1, "b", None]}),
        # JSON data is handed over as it is, value-like and pickle-like dicts included.
        (jvalue({"type": "Empty"}), {"type": "Empty"}),
        (jvalue({"__pickle_b64__": pickled({1, 2})}), {"__pickle_b64__": pickled({1, 2})}),
        ({"type": "Bytes", "data": [0, 7, 255]}, b"\x00\x07\xff"),
        (EMPTY, None),
    ],
)
def test_values_reach_the_filter_as_the_local_bridge_hands_them(child, value, handed):
    class Keeps:
        def fit(self, x, y):
            return {}

        def forward(self, x, state):
            return {"x": repr(x), "state": repr(state)}

    child.load(e=Keeps())
    for key in ("data", "y"):
        cmd = {"cmd": "FIT", "node_id": "e", "data": EMPTY, key: value}
        assert child.ask(cmd)["ok"] is True
    reply = result(child.ask({"cmd": "FORWARD", "node_id": "e", "data": value, "state": EMPTY}))
    assert reply == {"x": repr(handed), "state": "None"}


def test_missing_state_and_labels_are_none(child):
    child.load(e=Echo())
    assert result(child.ask({"cmd": "FORWARD", "node_id": "e", "data": EMPTY})) == {"x": None, "state": None}
    assert result(child.ask({"cmd": "FIT", "node_id": "e", "data": EMPTY})) == {"x": None, "y": None}


class NumpyOut:
    def __init__(self, make):
        self.make = make

    def fit(self, x, y):
        return self.make()

    def forward(self, x, state):
        return self.make()


@pytest.mark.parametrize(
    "returned, form",
    [
        ([1, 2.5, True], ([3], [1.0, 2.5, 1.0])),
        ((1, 2), ([2], [1.0, 2.0])),
        ([[1, 2], (3, 4)], ([2, 2], [1.0, 2.0, 3.0, 4.0])),
        ([], ([0, 0], [])),
        ((), ([0, 0], [])),
        ([[], []], ([2, 0], [])),
        (b"ab", ([2], [97.0, 98.0])),
        ([b"ab", b"cd"], ([2, 2], [97.0, 98.0, 99.0, 100.0])),
        (range(3), ([3], [0.0, 1.0, 2.0])),
        # Not finite: exactly as they are (None stands for NaN here).
        ([1.0, NAN, INF, -INF], ([4], [1.0, None, INF, -INF])),
        ({"a": {"b": 1}, "n": [1, 2]}, {"a": {"b": 1}, "n": [1, 2]}),
        ({1: "int keys become text"}, {"1": "int keys become text"}),
        ('{"k": [1, 2]}', ("str", '{"k": [1, 2]}')),
        # The worker reads the text and refuses what is no JSON.
        ("abc", ("str", "abc")),
    ],
)
def test_results_become_value_forms_by_the_local_rules(child, returned, form):
    child.load(r=Returns(returned))
    assert result(child.ask({"cmd": "FORWARD", "node_id": "r", "data": EMPTY})) == form
    assert result(child.ask({"cmd": "FIT", "node_id": "r", "data": EMPTY})) == form


class Half(float):
    pass


class Floaty:
    def __float__(self):
        return 0.25


class Index:
    def __index__(self):
        return 7


# A list of floats alone is sent as it is; any other number in a list makes
# the whole list go through the float conversion. Either way the values the
# worker reads are floats, exactly the ones float() gives, sign of zero and
# extreme exponents included.
@pytest.mark.parametrize(
    "returned, values",
    [
        ([0.5, -0.0, 1e-7, 1e-5, 1e15, 1e16, 5e-324, 1.7976931348623157e308, 0.1 + 0.2],
         [0.5, -0.0, 1e-7, 1e-5, 1e15, 1e16, 5e-324, 1.7976931348623157e308, 0.30000000000000004]),
        ([-0.0, 3, 2**70, True], [-0.0, 3.0, 1.1805916207174113e21, 1.0]),
        ([Half(1.5), 2.5], [1.5, 2.5]),
        ([Floaty(), Index(), 1.0], [0.25, 7.0, 1.0]),
        ([[0.5, -0.0], [1e-7, 2]], [0.5, -0.0, 1e-7, 2.0]),
        ([(Index(), 1.5), [Floaty(), True]], [7.0, 1.5, 0.25, 1.0]),
        ([1e308 * 10, -0.0, NAN], [INF, -0.0, None]),
    ],
    ids=["floats", "other-numbers", "float-subclass", "float-and-index", "rows", "rows-of-other-numbers",
         "not-finite"],
)
def test_returned_numbers_reach_the_worker_as_floats(child, returned, values):
    child.load(r=Returns(returned))
    _, got = result(child.ask({"cmd": "FORWARD", "node_id": "r", "data": EMPTY}))
    assert [repr(v) for v in got] == [repr(v) for v in values]


def test_a_reply_orjson_refuses_carries_its_tensors_exactly_too(child):
    # A node id holding a lone surrogate is read, and its reply written, by
    # the standard library even when orjson is there: its tensors, values
    # that are not finite included, travel as bytes all the same.
    node = "\ud800"
    child.load(**{node: Returns([1.0, NAN, -INF])})
    reply = child.ask({"cmd": "BATCHED_FIT", "node_ids": [node], "data": tensor([0.0]), "batch_size": 1})
    assert result(reply) == ([3], [1.0, None, -INF])
    assert seen(reply["states"][node]) == ([3], [1.0, None, -INF])


@pytest.mark.parametrize(
    "returned, where",
    [
        ({"x": NAN}, "['x'] is NaN"),
        ({"a": [1.0, (2.0, -INF)], "b": NAN}, "['a'][1][1] is -Infinity"),
        ({"a": {1: {"b": INF}}}, "['a'][1]['b'] is Infinity"),
    ],
)
def test_a_dict_holding_nan_is_refused_saying_where(child, returned, where):
    child.load(r=Returns(returned))
    for cmd in ("FORWARD", "FIT"):
        reply = child.ask({"cmd": cmd, "node_id": "r", "data": EMPTY})
        assert reply["ok"] is False, cmd
        assert reply["error"] == "RuntimeError: NaN and Infinity have no JSON form: the value at " + where


def test_a_dict_whose_text_holds_the_words_nan_and_infinity_goes_as_text(child):
    child.load(r=Returns({"NaN": ["Infinity"]}))
    reply = child.ask({"cmd": "FORWARD", "node_id": "r", "data": EMPTY})
    assert reply == {"ok": True, "result": {"type": "Json", "text": '{"NaN": ["Infinity"]}'}}


@pytest.mark.parametrize(
    "make, dtype",
    [
        (lambda np: np.array([1.0, 2j]), "complex128"),
        (lambda np: np.array([[1.0], [2j]], dtype=np.complex64), "complex64"),
        # As a state, an array of a class of its own stays pickled.
        pytest.param(lambda np: np.array([1j]).view(type("Sub", (np.ndarray,), {})), "complex128", id="subclass"),
        (lambda np: list(np.array([1.0, 2.0], dtype=np.complex64)), "complex64"),
        (lambda np: [[1.0], [np.complex128(2.0)]], "complex128"),
        # The first complex number read names the dtype, whichever struct took.
        (lambda np: [[1.0, np.complex64(1)], [2.0, 1j]], "complex64"),
        (lambda np: [[1.0, 1j], [2.0, np.complex64(1)]], "complex"),
        (lambda np: [np.complex64(1), "a", 1j], "complex64"),
        (lambda np: [[1.0, 2.0], [np.complex64(1), 2.0], "ragged"], "complex64"),
        (lambda np: [1.0, 1 + 2j], "complex"),
        (lambda np: __import__("pandas").DataFrame([[1.0, 2j]]), "complex128"),
    ],
)
def test_complex_results_are_refused_naming_their_dtype(child, make, dtype, request):
    np = pytest.importorskip("numpy")
    child.load(r=NumpyOut(lambda: make(np)))
    for cmd in ("FORWARD",) if "subclass" in request.node.name else ("FORWARD", "FIT"):
        reply = child.ask({"cmd": cmd, "node_id": "r", "data": EMPTY})
        assert reply["ok"] is False, cmd
        assert reply["error"] == (
            f"TypeError: complex numbers have no Value form (dtype {dtype}): take .real, .imag or abs() first")


def test_a_complex_array_without_items_is_the_empty_tensor_it_is_locally(child):
    np = pytest.importorskip("numpy")
    child.load(r=NumpyOut(lambda: np.zeros((2, 0), dtype=complex)))
    assert result(child.ask({"cmd": "FORWARD", "node_id": "r", "data": EMPTY})) == ([2, 0], [])


@pytest.mark.parametrize(
    "make, form",
    [
        (lambda np: np.arange(3.0), ([3], [0.0, 1.0, 2.0])),
        (lambda np: np.arange(6, dtype=np.int32).reshape(2, 3), ([2, 3], [0.0, 1.0, 2.0, 3.0, 4.0, 5.0])),
        (lambda np: np.arange(6, dtype=np.uint8).reshape(3, 2).T, ([2, 3], [0.0, 2.0, 4.0, 1.0, 3.0, 5.0])),
        (lambda np: np.array([True, False]), ([2], [1.0, 0.0])),
        (lambda np: np.array([0.5, np.nan], dtype=np.float16), ([2], [0.5, None])),
        (lambda np: np.zeros((0, 3)), ([0, 0], [])),
        (lambda np: [np.float64(1.5), np.int64(2)], ([2], [1.5, 2.0])),
        (lambda np: np.arange(4.0).reshape(2, 2, 1), None),
        (lambda np: np.float64(1.5), None),
        (lambda np: np.array(["a", "b"]), None),
    ],
)
def test_numpy_results_are_tensors_or_refused(child, make, form):
    np = pytest.importorskip("numpy")
    child.load(r=NumpyOut(lambda: make(np)))
    reply = child.ask({"cmd": "FORWARD", "node_id": "r", "data": EMPTY})
    if form is None:
        assert reply["ok"] is False and reply["error"] == REFUSAL
    else:
        assert result(reply) == form


@pytest.mark.parametrize("name", list(FRAMES))
def test_a_returned_dataframe_is_the_form_of_the_numpy_array_of_its_data(child, name):
    pytest.importorskip("pandas")
    frame, array = frame_case(name)
    child.load(frame=Returns(frame), array=Returns(array))
    for cmd in ("FORWARD", "FIT"):
        got = child.ask({"cmd": cmd, "node_id": "frame", "data": EMPTY})
        expected = child.ask({"cmd": cmd, "node_id": "array", "data": EMPTY})
        if name.startswith("text-"):
            assert (got["ok"], got["error"]) == (False, "RuntimeError: " + DATAFRAME_REFUSAL), cmd
            assert expected["error"] == REFUSAL, cmd
        else:
            assert result(got) == result(expected), cmd


class Model:
    """A fitted model: a Python object of its own."""

    def __init__(self, w):
        self.w = w


@pytest.mark.parametrize(
    "returned, error",
    [
        (None, REFUSAL),
        (3, REFUSAL),
        (2.5, REFUSAL),
        (True, REFUSAL),
        ({1, 2}, REFUSAL),
        ([[1, 2], [3]], REFUSAL),
        ([1, "a"], REFUSAL),
        ([[[1.0]]], REFUSAL),
        ([Model(1)], REFUSAL),
        ("\ud800", REFUSAL),
    ],
)
def test_results_the_local_conversion_refuses_are_refused(child, returned, error):
    child.load(r=Returns(returned))
    for cmd in ("FORWARD", "FIT"):
        reply = child.ask({"cmd": cmd, "node_id": "r", "data": EMPTY})
        assert reply["ok"] is False and reply["error"] == error, cmd
        # A refusal of a returned value: no frame of the filter's to show.
        assert reply["traceback"] == "", cmd


@pytest.mark.parametrize("returned", [Model([1.0, 2.0]), {"model": Model(3)}], ids=["object", "dict-holding-one"])
def test_fitted_states_of_other_objects_stay_pickled(child, returned):
    child.load(r=Returns(returned))
    fit = result(child.ask({"cmd": "FIT", "node_id": "r", "data": EMPTY}))
    assert type(fit) is type(returned)
    # An output is no state: it is refused as locally.
    out = child.ask({"cmd": "FORWARD", "node_id": "r", "data": EMPTY})
    assert out["ok"] is False and out["error"] in (REFUSAL, "TypeError: Object of type Model is not JSON serializable")


def test_pickled_state_is_restored_in_the_state_argument_only(child):
    child.load(r=Restored())
    state = child.ask({"cmd": "FIT", "node_id": "r", "data": EMPTY})["result"]
    assert state["type"] == "Pickle"
    # The worker holds it as a JSON marker and sends it back inside a Json value.
    marker = jvalue({"__pickle_b64__": state["b64"]})
    out = child.ask({"cmd": "FORWARD", "node_id": "r", "data": EMPTY, "state": marker})
    assert result(out) == {"type": "Box", "value": [1, 2, 3]}
    # Nested inside a state, or in data or labels, it is the user's own dict.
    child.load(s=StateSeen(), e=Echo())
    nested = {"inner": {"__pickle_b64__": state["b64"]}}
    out = child.ask({"cmd": "FORWARD", "node_id": "s", "data": EMPTY, "state": jvalue(nested)})
    assert result(out) == nested
    out = child.ask({"cmd": "FORWARD", "node_id": "e", "data": marker, "state": EMPTY})
    assert result(out) == {"x": {"__pickle_b64__": state["b64"]}, "state": None}
    out = child.ask({"cmd": "FIT", "node_id": "e", "data": EMPTY, "y": marker})
    assert result(out) == {"x": None, "y": {"__pickle_b64__": state["b64"]}}


def test_unloadable_pickled_state_is_an_error_reply(child):
    child.load(s=StateSeen())
    reply = child.ask({"cmd": "FORWARD", "node_id": "s", "data": EMPTY,
                       "state": jvalue({"__pickle_b64__": b64(b"not a pickle")})})
    assert reply["ok"] is False and reply["error"].startswith("UnpicklingError: "), reply
    # No frame of the user's was involved: only the exception is shown.
    assert reply["traceback"] == "_pickle.UnpicklingError: invalid load key, 'n'.\n"
    assert result(child.ask({"cmd": "FORWARD", "node_id": "s", "data": EMPTY, "state": jvalue([1])})) == ([1], [1.0])


def test_error_replies(child):
    child.load(bad=Raiser(), r=Returns([object()]))
    child.write(b"{not json\n")
    assert json.loads(child.line()) == {
        "ok": False, "error": "invalid JSON: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"}
    assert child.ask({"cmd": "DANCE"}) == {"ok": False, "error": "unknown command: DANCE"}
    assert child.ask({"node_id": "bad"}) == {"ok": False, "error": "unknown command: "}

    raised = child.ask({"cmd": "FORWARD", "node_id": "bad", "data": EMPTY})
    assert raised["ok"] is False and raised["error"] == "ValueError: bad input"
    assert raised["traceback"].startswith("Traceback (most recent call last):")
    assert raised["traceback"].rstrip().endswith("ValueError: bad input")

    missing = child.ask({"cmd": "FIT", "node_id": "ghost", "data": EMPTY})
    assert missing["ok"] is False and missing["error"] == "KeyError: 'ghost'"

    # A list holding an object is refused, as locally.
    unwritable = child.ask({"cmd": "FIT", "node_id": "r", "data": EMPTY})
    assert unwritable["ok"] is False
    assert unwritable["error"] == REFUSAL

    # The loop goes on with the same filters.
    assert child.ask({"cmd": "FIT", "node_id": "bad", "data": EMPTY})["error"] == "RuntimeError: fit exploded"


class BadText(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class RaisesBadText:
    def fit(self, x, y):
        raise BadText()

    def forward(self, x, state):
        return x


def test_odd_failures_do_not_end_the_child(child):
    child.load(b=RaisesBadText())
    reply = child.ask({"cmd": "FIT", "node_id": "b", "data": EMPTY})
    assert reply["ok"] is False and reply["error"] == "BadText: <exception str() failed>"
    child.write(b"[" * 100_000 + b"\n")
    deep = json.loads(child.line())
    assert deep["ok"] is False
    assert result(child.ask({"cmd": "FORWARD", "node_id": "b", "data": tensor([1.0])})) == ([1], [1.0])


def test_blank_lines_get_no_reply(child):
    child.write(b"\n   \n\t\n")
    assert child.ask({"cmd": "SHUTDOWN"}) == {"ok": True}
    assert child.line() is None


def test_texts_travel_whole(child):
    text = "caf\u00e9 \u2192 \U0001f600"
    child.load(r=Returns({"text": text, "n": [1, 2]}), bad=RaisesSurrogate())
    child.write(('{"cmd":"FIT","node_id":"r","data":{"type":"Json","data":"%s"}}\n' % text).encode("utf-8"))
    assert result(json.loads(child.line())) == {"text": text, "n": [1, 2]}
    # A lone surrogate is no UTF-8: an error text holding one is written with
    # its escape as Python shows it, so that the reply is text any JSON
    # reader takes (the worker's refuses a lone surrogate's JSON escape).
    child.write(b'{"cmd":"FIT","node_id":"bad","data":{"type":"Empty"}}\n')
    raw = child.line()
    assert "\\ud800" not in raw.replace("\\\\", ""), raw
    reply = json.loads(raw)
    assert (reply["ok"], reply["error"]) == (False, "ValueError: bad \\ud800"), reply
    assert reply["traceback"].rstrip().endswith("ValueError: bad \\ud800"), reply


class RaisesSurrogate:
    def fit(self, x, y):
        raise ValueError("bad \ud800")


class _AnyText:
    def __eq__(self, other):
        return isinstance(other, str)


ANY_TEXT = _AnyText()


def test_printing_filter_leaves_the_replies_alone(child):
    child.load(n=Noisy())
    for _ in range(3):
        assert result(child.ask({"cmd": "FORWARD", "node_id": "n", "data": tensor([1.0])})) == ([1], [1.0])
    assert child.ask({"cmd": "SHUTDOWN"}) == {"ok": True}
    child.proc.wait(timeout=HANG_DEADLINE)
    err = child.stderr()
    assert err.count("printed noise") == 3 and err.count("written noise") == 3 and err.count("raw noise") == 3


def test_filter_reading_stdin_sees_no_commands(child):
    child.load(r=ReadsStdin())
    assert result(child.ask({"cmd": "FORWARD", "node_id": "r", "data": EMPTY})) == ("str", "")
    assert child.ask({"cmd": "SHUTDOWN"}) == {"ok": True}


def test_load_stops_at_the_first_bad_filter_and_keeps_the_earlier(child):
    reply = child.ask({"cmd": "LOAD", "filters": [
        {"id": "a", "pickle_b64": pickled(AddOne())},
        {"id": "b", "pickle_b64": b64(b"garbage")},
        {"id": "c", "pickle_b64": pickled(AddOne())},
    ]})
    assert reply["ok"] is False and "traceback" in reply
    assert result(child.ask({"cmd": "FORWARD", "node_id": "a", "data": tensor([1.0])})) == ([1], [2.0])
    assert child.ask({"cmd": "FORWARD", "node_id": "c", "data": tensor([1.0])})["error"] == "KeyError: 'c'"


def test_load_replaces_an_entry_of_the_same_id(child):
    child.load(f=AddOne())
    child.load(f=Doubles())
    assert result(child.ask({"cmd": "FORWARD", "node_id": "f", "data": tensor([3.0])})) == ([1], [6.0])


@pytest.mark.parametrize(
    "n, batch_size, sizes",
    [
        (100, 32, [32, 32, 32, 4]),
        (64, 32, [32, 32]),
        (0, 32, [0]),
        (40, None, [32, 8]),
    ],
)
def test_batched_fit_cuts_the_data(child, n, batch_size, sizes):
    child.load(rec=Recorder())
    cmd = {"cmd": "BATCHED_FIT", "node_ids": ["rec"], "data": tensor([float(i) for i in range(n)]),
           "y": tensor([float(-i) for i in range(n)])}
    if batch_size is not None:
        cmd["batch_size"] = batch_size
    reply = child.ask(cmd)
    assert reply["ok"] is True, reply
    state = seen(reply["states"]["rec"])
    assert state["sizes"] == sizes
    last = sizes[-1]
    assert seen(reply["result"]) == ([last] if last else [0, 0], [float(i) for i in range(n - last, n)])
    assert state["y"] == [float(-i) for i in range(n - last, n)]
    assert child.ask({"cmd": "SHUTDOWN"}) == {"ok": True}
    child.proc.wait(timeout=HANG_DEADLINE)
    assert child.stderr().count(" complete\n") == len(sizes)
    assert f"    Batch {len(sizes)}/{len(sizes)} complete\n" in child.stderr()


@pytest.mark.parametrize("batch_size", [0, -2, True, 1.5, "8"])
def test_batched_fit_refuses_a_batch_size_that_is_no_positive_int(child, batch_size):
    child.load(rec=Recorder())
    reply = child.ask({"cmd": "BATCHED_FIT", "node_ids": ["rec"], "data": tensor([1.0, 2.0]),
                       "batch_size": batch_size})
    assert reply["ok"] is False
    assert reply["error"] == "ValueError: batch_size must be at least 1, got %r" % (batch_size,)
    # Refused before any batch: the filter was never fitted.
    assert child.ask({"cmd": "BATCHED_FIT", "node_ids": ["rec"], "data": tensor([1.0]), "batch_size": 1})["ok"]
    assert child.ask({"cmd": "SHUTDOWN"}) == {"ok": True}
    child.proc.wait(timeout=HANG_DEADLINE)
    assert child.stderr().count(" complete\n") == 1


def test_batched_fit_cuts_a_matrix_by_rows(child):
    child.load(rec=Recorder())
    rows = [[float(i), float(-i)] for i in range(5)]
    reply = child.ask({"cmd": "BATCHED_FIT", "node_ids": ["rec"], "batch_size": 2,
                       "data": tensor([v for r in rows for v in r], [5, 2]), "y": tensor([0.0, 1.0, 2.0, 3.0, 4.0])})
    assert seen(reply["states"]["rec"]) == {"sizes": [2, 2, 1], "y": [4.0]}
    assert seen(reply["result"]) == ([1, 2], [4.0, -4.0])


class StateShown:
    def forward(self, x, state):
        return {"x": x, "state": state}


def test_batched_fit_of_a_dict_and_a_stateless_chain(child):
    child.load(rec=Recorder())
    child.ask({"cmd": "LOAD", "filters": [{"id": "show", "pickle_b64": pickled(StateShown()), "trainable": False}]})
    data = jvalue({"a": list(range(5)), "b": "whole", "c": [9] * 5})
    reply = child.ask({"cmd": "BATCHED_FIT", "node_ids": ["rec", "show"], "data": data, "batch_size": 2})
    assert reply["ok"] is True, reply
    # A node that is not fitted has no state: None to its forward, none sent back.
    assert list(reply["states"]) == ["rec"]
    assert seen(reply["states"]["rec"]) == {"sizes": [2, 2, 1], "y": None}
    assert seen(reply["result"]) == {"x": {"a": [4], "b": "whole", "c": [9]}, "state": None}


def test_composite_fit_without_torch(torchless_child):
    torchless_child.ask({"cmd": "LOAD", "filters": [
        {"id": "s", "pickle_b64": pickled(Stateful("first"))},
        {"id": "p", "pickle_b64": pickled(AddOne()), "trainable": False},
    ]})
    reply = torchless_child.ask({"cmd": "COMPOSITE_FIT", "node_ids": ["s", "p"], "data": tensor([1.0, 2.0]),
                       "y": tensor([0.0, 0.0])})
    assert reply["ok"] is True, reply
    assert seen(reply["result"]) == ([2], [3.0, 4.0])
    assert set(reply["states"]) == {"s"}
    restored = cloudpickle.loads(base64.b64decode(reply["states"]["s"]))
    assert restored.tag == "first"
    # "p" was never fitted: it has no fitted state.
    assert reply["fitted"] == {}


class Standardize:
    def fit(self, x, y):
        mean = sum(x) / len(x)
        return {"mean": mean, "std": (sum((v - mean) ** 2 for v in x) / len(x)) ** 0.5}

    def forward(self, x, state):
        return [(v - state["mean"]) / state["std"] for v in x]


def test_composite_fit_sends_back_what_fit_returned_for_a_filter_without_state_dict(child):
    child.load(z=Standardize(), s=Stateful("kept"))
    reply = child.ask({"cmd": "COMPOSITE_FIT", "node_ids": ["z", "s"], "data": tensor([1.0, 3.0]),
                       "y": tensor([0.0, 0.0])})
    assert reply["ok"] is True, reply
    assert seen(reply["result"]) == ([2], [0.0, 2.0])
    # The standardizer has nothing but its fitted state; the other keeps its
    # weights on itself, sent back as what SET_STATE takes.
    assert {k: seen(v) for k, v in reply["fitted"].items()} == {"z": {"mean": 2.0, "std": 1.0}}
    assert set(reply["states"]) == {"s"}
    # That state is what a later forward of the standardizer is given.
    state = jvalue(seen(reply["fitted"]["z"]))
    assert result(child.ask({"cmd": "FORWARD", "node_id": "z", "data": tensor([4.0]), "state": state})) == ([1], [2.0])


def test_composite_forward_with_and_without_states(child):
    child.load(a=StateSeen(), b=Echo())
    reply = child.ask({"cmd": "COMPOSITE_FORWARD", "node_ids": ["a", "b"], "data": tensor([1.0]),
                       "states": {"a": jvalue({"k": 1})}})
    assert result(reply) == {"x": {"k": 1}, "state": None}
    reply = child.ask({"cmd": "COMPOSITE_FORWARD", "node_ids": ["a"], "data": tensor([1.0])})
    assert reply["ok"] is False and reply["error"] == REFUSAL


def test_state_commands_without_torch(torchless_child):
    torchless_child.load(plain=AddOne(), rich=Stateful("t"))
    plain = torchless_child.ask({"cmd": "GET_STATE", "node_id": "plain"})
    assert isinstance(cloudpickle.loads(base64.b64decode(plain["state_b64"])), AddOne)
    rich = torchless_child.ask({"cmd": "GET_STATE", "node_id": "rich"})
    assert cloudpickle.loads(base64.b64decode(rich["state_b64"])).tag == "t"

    # SET_STATE replaces the filter by the object it carries.
    replaced = torchless_child.ask({"cmd": "SET_STATE", "node_id": "plain", "state_b64": pickled(Doubles())})
    assert replaced == {"ok": True}
    assert result(torchless_child.ask({"cmd": "FORWARD", "node_id": "plain", "data": tensor([4.0])})) == ([1], [8.0])
    reply = torchless_child.ask({"cmd": "SET_STATE", "node_id": "ghost", "state_b64": pickled(Doubles())})
    assert reply["error"] == "KeyError: 'ghost'"

    assert torchless_child.ask({"cmd": "GET_GRADIENTS", "node_id": "rich"}) == {"ok": True, "gradients_b64": ""}
    assert torchless_child.ask({"cmd": "APPLY_GRADIENTS", "node_id": "rich", "gradients_b64": ""}) == {"ok": True}


def test_shutdown_and_end_of_input_end_the_child(child):
    assert child.ask({"cmd": "SHUTDOWN"}) == {"ok": True}
    assert child.proc.wait(timeout=HANG_DEADLINE) == 0

    other = Child()
    try:
        other.proc.stdin.close()
        assert other.proc.wait(timeout=HANG_DEADLINE) == 0
    finally:
        other.close()


def test_commands_split_across_reads_and_a_last_one_without_its_end_are_answered(child):
    command = json.dumps({"cmd": "PING", "pad": "x" * 300_000}).encode()
    # One command in pieces, two in one write, then one the input ends without ending.
    child.write(command[:10])
    child.write(command[10:200_000])
    child.write(command[200_000:] + b"\n" + command + b"\n" + command)
    child.proc.stdin.close()
    for _ in range(3):
        assert json.loads(child.line()) == {"ok": False, "error": "unknown command: PING"}
    assert child.proc.wait(timeout=HANG_DEADLINE) == 0


def test_large_tensor_round_trip(child):
    values = [i * 0.5 for i in range(200_000)]
    values[7] = None

    class Identity:
        def fit(self, x, y):
            return {}

        def forward(self, x, state):
            return x

    child.load(ident=Identity())
    reply = child.ask({"cmd": "FORWARD", "node_id": "ident", "data": tensor(values, [1000, 200])})
    assert result(reply) == ([1000, 200], values)


@pytest.mark.parametrize("odd", [
    "\x0c\n", "\u00a0\n", "\x1c \u2003\n", " \x0b\r\n",
], ids=["form-feed", "no-break-space", "unicode-blanks", "vertical-tab"])
def test_lines_of_any_white_space_get_no_reply(child, odd):
    # Anything str.strip() removes makes a line blank: a reply to it would be
    # taken by the worker as the answer to its next command.
    child.write(odd.encode("utf-8"))
    assert child.ask({"cmd": "PING"}) == {"ok": False, "error": "unknown command: PING"}


def test_command_wrapped_in_other_white_space_is_read(child):
    child.write("\x0c\u00a0{\"cmd\": \"PING\"}\u2003\x0c\n".encode("utf-8"))
    assert json.loads(child.line()) == {"ok": False, "error": "unknown command: PING"}
    # A command that reads as null is no blank line: it is answered.
    child.write(b"\x0cnull\n")
    assert json.loads(child.line())["error"] == "AttributeError: 'NoneType' object has no attribute 'get'"
    child.write(b"\x0c{oops\n")
    assert json.loads(child.line()) == {
        "ok": False, "error": "invalid JSON: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"}


@pytest.mark.parametrize("name, shown", [
    ([], "[]"), ({"a": 1}, "{'a': 1}"), (5, "5"), (None, "None"), (True, "True"),
])
def test_command_names_that_are_no_text_are_unknown(child, name, shown):
    assert child.ask({"cmd": name}) == {"ok": False, "error": "unknown command: " + shown}


def test_values_are_decoded_before_the_filter_is_looked_up(child):
    # The command's values are read first: a broken value is the error even
    # when the node is unknown too.
    bad_bytes = {"type": "Bytes", "data": [300]}
    for cmd in ({"cmd": "FIT", "node_id": "ghost", "data": bad_bytes},
                {"cmd": "FIT", "node_id": "ghost", "data": EMPTY, "y": bad_bytes},
                {"cmd": "FORWARD", "node_id": "ghost", "data": EMPTY, "state": bad_bytes}):
        assert child.ask(cmd)["error"] == "ValueError: bytes must be in range(0, 256)", cmd
    assert child.ask({"cmd": "FORWARD", "node_id": "ghost"})["error"] == "KeyError: 'data'"
    bad_b64 = {"cmd": "APPLY_GRADIENTS", "node_id": "ghost", "gradients_b64": "abc"}
    assert child.ask(bad_b64)["error"] == "Error: Incorrect padding"


class SpawnsLongLived:
    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        import subprocess as sp
        # Inherits everything a program can inherit, standard streams included.
        p = sp.Popen(["sleep", "30"], close_fds=False, start_new_session=True)
        return [p.pid]


def test_programs_a_filter_starts_hold_no_protocol_pipe(child):
    child.load(s=SpawnsLongLived())
    grandchild = int(result(child.ask({"cmd": "FORWARD", "node_id": "s", "data": EMPTY}))[1][0])
    try:
        # Right after exec the dynamic loader holds a descriptor of its own for
        # a moment; an inherited one would stay open.
        deadline = time.monotonic() + HANG_DEADLINE
        fds = os.listdir("/proc/%d/fd" % grandchild)
        while sorted(int(fd) for fd in fds) != [0, 1, 2] and time.monotonic() < deadline:
            time.sleep(0.01)
            fds = os.listdir("/proc/%d/fd" % grandchild)
        assert sorted(int(fd) for fd in fds) == [0, 1, 2]
        # Its standard output is the child's standard error, not the reply pipe.
        reply_pipe = os.fstat(child.proc.stdout.fileno()).st_ino
        held = {os.stat("/proc/%d/fd/%s" % (grandchild, fd)).st_ino for fd in fds}
        assert reply_pipe not in held
        # So a child that dies is seen to end although the program lives on.
        child.proc.kill()
        assert child.line(timeout=10) is None
    finally:
        if running(grandchild):
            kill(grandchild)


@pytest.mark.parametrize("command", [
    {"__pickle_b64__": pickled({"cmd": "SHUTDOWN"})},
    {"__pickle_b64__": "not base64 at all"},
    {"__pickle_b64__": {"__pickle_b64__": "not base64 either"}},
], ids=["loadable", "unloadable", "nested"])
def test_command_that_looks_pickled_is_a_command_without_a_name(child, command):
    # Only values inside a command stand for pickled objects, never the
    # command itself.
    assert child.ask(command) == {"ok": False, "error": "unknown command: "}
    assert child.ask({"cmd": "PING"}) == {"ok": False, "error": "unknown command: PING"}


# ---- tensors as bytes after the line -------------------------------------


def f64_after(values, shape, at=0):
    """A tensor form that names its bytes after the line, and those bytes."""
    raw = array.array("d", values)
    if sys.byteorder == "big":
        raw.byteswap()
    return {"type": "F64", "data": {"shape": shape, "at": at}}, raw.tobytes()


def seen_after(form, after):
    """A result form's floats read from the bytes after the reply's line, as bits."""
    assert set(form) == {"type", "shape", "at"}, form
    count = math.prod(form["shape"])
    raw = array.array("d", after[form["at"]:form["at"] + 8 * count])
    if sys.byteorder == "big":
        raw.byteswap()
    assert len(raw) == count
    return form["shape"], [v.hex() for v in raw]


class Identity:
    def fit(self, x, y):
        return {"seen": x}

    def forward(self, x, state):
        return x


class Fails:
    def fit(self, x, y):
        raise ValueError("no fit")

    def forward(self, x, state):
        return [float(v) for v in x] + [object()]


# Awkward floats, and one whose bytes are all line ends: nothing after a line is searched for one.
ODD = [float("nan"), -0.0, float("inf"), float("-inf"), 5e-324, 1.5, struct.unpack("<d", b"\n" * 8)[0]]


def test_a_command_with_bytes_after_its_line_is_answered_in_kind(child):
    child.load(ident=Identity())
    pad_form, pad = f64_after([9.0, 9.0], [2])
    form, raw = f64_after(ODD[:6], [2, 3], at=len(pad))
    reply, after = child.ask_attached({"cmd": "FORWARD", "node_id": "ident", "data": form, "state": pad_form}, pad + raw)
    assert list(reply) == ["attached", "ok", "result"]
    assert seen_after(reply["result"], after) == ([2, 3], [v.hex() for v in ODD[:6]])
    assert len(after) == 48
    # A one-dimensional tensor too, and the line after is found where it is.
    form, raw = f64_after(ODD, [len(ODD)])
    reply, after = child.ask_attached({"cmd": "FORWARD", "node_id": "ident", "data": form, "state": EMPTY}, raw)
    assert seen_after(reply["result"], after) == ([len(ODD)], [v.hex() for v in ODD])
    # Answered in kind without any tensor: the count is 0 and nothing follows.
    reply, after = child.ask_attached({"cmd": "FIT", "node_id": "ident", "data": jvalue({"a": 1}), "y": None}, b"")
    assert (reply["attached"], after, result(reply)) == (0, b"", {"seen": {"a": 1}})
    # A command without bytes after its line is answered with Base64, as before.
    reply = child.ask({"cmd": "FORWARD", "node_id": "ident", "data": f64([1.0, 2.0]), "state": EMPTY})
    assert "attached" not in reply and result(reply) == ([2], [1.0, 2.0])


def test_failures_in_kind_carry_no_bytes_and_the_next_line_is_found(child):
    child.load(ident=Identity(), fails=Fails())
    form, raw = f64_after([1.0, 2.0], [2])
    cases = [
        # Bytes named past those that came.
        ({"cmd": "FORWARD", "node_id": "ident", "data": dict(form, data={"shape": [3], "at": 0}), "state": EMPTY},
         "ValueError: tensor of shape [3] at 0 lies past the 16 bytes after the command"),
        ({"cmd": "FORWARD", "node_id": "ident", "data": dict(form, data={"shape": [1], "at": -8}), "state": EMPTY},
         "ValueError: tensor of shape [1] at -8 lies past the 16 bytes after the command"),
        ({"cmd": "FORWARD", "node_id": "ident", "data": dict(form, data={"shape": [-1], "at": 8}), "state": EMPTY},
         "ValueError: tensor of shape [-1] at 8 lies past the 16 bytes after the command"),
        # A result refused after its values were made, and a filter that raises.
        ({"cmd": "FORWARD", "node_id": "fails", "data": form, "state": EMPTY}, REFUSAL),
        ({"cmd": "FIT", "node_id": "fails", "data": form, "y": None}, "ValueError: no fit"),
        ({"cmd": "FORWARD", "node_id": "ghost", "data": form, "state": EMPTY}, "KeyError: 'ghost'"),
    ]
    for command, error in cases:
        reply, after = child.ask_attached(command, raw)
        assert (reply["ok"], reply["attached"], after) == (False, 0, b""), reply
        assert reply["error"] == error
    reply, after = child.ask_attached({"cmd": "FORWARD", "node_id": "ident", "data": form, "state": EMPTY}, raw)
    assert seen_after(reply["result"], after) == ([2], [1.0.hex(), 2.0.hex()])


def test_input_that_ends_inside_the_bytes_after_a_line(child):
    child.load(ident=Identity())
    form, raw = f64_after([1.0, 2.0], [2])
    command = {"cmd": "FORWARD", "node_id": "ident", "data": form, "state": EMPTY}
    child.write(b'{"attached":16,' + json.dumps(command).encode()[1:] + b"\n" + raw[:10])
    child.proc.stdin.close()
    reply = json.loads(child.line())
    assert (reply["ok"], reply["error"]) == (
        False, "ValueError: tensor of shape [2] at 0 lies past the 10 bytes after the command")
    assert child.proc.wait(timeout=HANG_DEADLINE) == 0


# ---- stream modes in the LOAD reply ----------------------------------------


class OddText(str):
    """A text whose own comparison would say yes to anything."""

    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


class ModeRaises:
    @property
    def _stream_mode(self):
        raise RuntimeError("no mode")

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        return x


def with_mode(mode):
    """An AddOne whose class asks for `mode` as its stream mode."""
    return type("Moded", (AddOne,), {"_stream_mode": mode})()


def set_on_instance(mode):
    f = AddOne()
    f._stream_mode = mode
    return f


@pytest.mark.parametrize("make, mode", [
    (lambda: with_mode("barrier"), "barrier"),
    (lambda: with_mode("evolving"), "evolving"),
    (lambda: set_on_instance("barrier"), "barrier"),
    (AddOne, "independent"),
    (lambda: with_mode("independent"), "independent"),
    (lambda: with_mode("Barrier"), "independent"),
    (lambda: with_mode(b"barrier"), "independent"),
    (lambda: with_mode(1), "independent"),
    (lambda: with_mode(OddText("sometimes")), "independent"),
    (lambda: with_mode(OddText("barrier")), "barrier"),
    (ModeRaises, "independent"),
], ids=["barrier", "evolving", "on-instance", "none", "independent", "other-case", "bytes", "number",
        "odd-text", "odd-text-barrier", "raises"])
def test_load_reply_names_each_filters_stream_mode_as_the_local_bridge_reads_it(child, make, mode):
    reply = child.ask({"cmd": "LOAD", "filters": [{"id": "f", "pickle_b64": pickled(make())},
                                                  {"id": "plain", "pickle_b64": pickled(AddOne())}]})
    assert reply == {"ok": True, "stream_modes": {"f": mode, "plain": "independent"}}


# ---- error texts as the local bridge writes them ----------------------------


class FilterError(Exception):
    """An exception class of the user's own, travelling by value."""


def deep_helper(exc):
    raise exc


class RaisesThis:
    """Raises the exception it holds, in fit and in forward, one call down."""

    def __init__(self, exc):
        self.exc = exc

    def fit(self, x, y):
        deep_helper(self.exc)

    def forward(self, x, state):
        deep_helper(self.exc)


class RaisesFrom:
    def fit(self, x, y):
        try:
            {}["missing"]
        except KeyError as e:
            raise ValueError("wrapped") from e

    def forward(self, x, state):
        try:
            {}["missing"]
        except KeyError:
            raise ValueError("while handling")


SCRIPT_FRAMES = ("_answer_command", "cmd_fit", "cmd_forward", "_answer", "main")


@pytest.mark.parametrize("exc, error, last", [
    (ValueError("boom"), "ValueError: boom", "ValueError: boom"),
    (MemoryError(), "MemoryError: ", "MemoryError"),
    (KeyError("k"), "KeyError: 'k'", "KeyError: 'k'"),
    (FilterError("mine"), "FilterError: mine", "FilterError: mine"),
], ids=["value-error", "empty-message", "key-error", "own-type"])
def test_a_filters_exception_reads_as_locally_with_only_the_users_frames(child, exc, error, last):
    child.load(r=RaisesThis(exc))
    for cmd, method in (("FIT", "fit"), ("FORWARD", "forward")):
        reply = child.ask({"cmd": cmd, "node_id": "r", "data": tensor([1.0])})
        assert reply["ok"] is False and reply["error"] == error, reply
        tb = reply["traceback"]
        assert tb.startswith("Traceback (most recent call last):\n"), tb
        assert tb.rstrip("\n").split("\n")[-1].endswith(last), tb
        assert ", in %s\n" % method in tb and ", in deep_helper\n" in tb, tb
        for frame in SCRIPT_FRAMES:
            assert ", in %s\n" % frame not in tb, (frame, tb)


def test_an_exception_raised_from_another_shows_both_without_the_scripts_frames(child):
    child.load(r=RaisesFrom())
    fit = child.ask({"cmd": "FIT", "node_id": "r", "data": EMPTY})
    assert fit["error"] == "ValueError: wrapped"
    first, second = fit["traceback"].split("\nThe above exception was the direct cause of the following exception:\n\n")
    assert first.rstrip().endswith("KeyError: 'missing'") and ", in fit\n" in first
    assert second.rstrip().endswith("ValueError: wrapped")
    forward = child.ask({"cmd": "FORWARD", "node_id": "r", "data": EMPTY})
    assert forward["error"] == "ValueError: while handling"
    assert "\nDuring handling of the above exception, another exception occurred:\n\n" in forward["traceback"]
    for frame in SCRIPT_FRAMES:
        assert ", in %s\n" % frame not in fit["traceback"] + forward["traceback"], frame


# ---- the training step of a composite fit ------------------------------------


class Step:
    """An optimizer that counts its steps, or fails at them."""

    def __init__(self, fails):
        self.fails = fails
        self.steps = 0

    def step(self):
        if self.fails:
            raise ValueError("step failed")
        self.steps += 1

    def zero_grad(self):
        pass


class Loss:
    def __init__(self, fails):
        self.fails = fails

    def backward(self):
        if self.fails:
            raise ValueError("backward failed")


class Tracked:
    """A torch-like output: it can be trained and detached."""

    def __init__(self, values):
        self.values = values

    def backward(self):
        pass

    def detach(self):
        return self

    def tolist(self):
        return list(self.values)


class Trained:
    """Trained in a composite fit by its own loss_fn and optimizer; `fails`
    names the part of the training step that raises."""

    def __init__(self, fails=None):
        self.fails = fails
        self.optimizer = Step(fails == "step")

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        return Tracked(x.values if isinstance(x, Tracked) else x)

    def loss_fn(self, out, y):
        if self.fails == "loss_fn":
            raise ValueError("loss_fn failed")
        return Loss(self.fails == "backward")

    def state_dict(self):
        return {"steps": self.optimizer.steps}


@pytest.mark.parametrize("fails", ["loss_fn", "backward", "step"])
def test_a_failing_training_step_fails_the_composite_fit(fails):
    child = Child(prelude=NO_TORCH)
    try:
        child.load(t=Trained(fails))
        reply = child.ask({"cmd": "COMPOSITE_FIT", "node_ids": ["t"], "data": tensor([1.0, 2.0]),
                           "y": tensor([0.0, 1.0])})
        assert reply["ok"] is False and reply["error"] == "ValueError: %s failed" % fails, reply
        assert ", in %s\n" % fails in reply["traceback"]
        # The child goes on.
        assert child.ask({"cmd": "SHUTDOWN"}) == {"ok": True}
    finally:
        child.close()


def test_a_training_step_that_succeeds_trains_and_without_labels_none_runs():
    child = Child(prelude=NO_TORCH)
    try:
        child.load(t=Trained())
        trained = child.ask({"cmd": "COMPOSITE_FIT", "node_ids": ["t"], "data": tensor([1.0, 2.0]),
                             "y": tensor([0.0, 1.0])})
        assert trained["ok"] is True, trained
        assert seen(trained["result"]) == ([2], [1.0, 2.0])
        assert cloudpickle.loads(base64.b64decode(trained["states"]["t"])).optimizer.steps == 1
        # Without labels there is no training step, and a failing one is never reached.
        child.load(f=Trained("step"))
        untrained = child.ask({"cmd": "COMPOSITE_FIT", "node_ids": ["f"], "data": tensor([1.0])})
        assert untrained["ok"] is True, untrained
    finally:
        child.close()


# A torch stand-in: tensors that can be trained, and a mean squared error
# that refuses outputs and labels of different lengths, as torch's does.
FAKE_TORCH = """
import sys, types
class _Tensor:
    def __init__(self, values):
        self.values = values
    def backward(self):
        pass
    def detach(self):
        return self
    def tolist(self):
        return list(self.values)
def _mse_loss(out, y):
    if len(out.values) != len(y.values):
        raise RuntimeError("The size of tensor a (%d) must match the size of tensor b (%d)"
                           % (len(out.values), len(y.values)))
    return _Tensor([0.0])
torch = types.ModuleType("torch")
torch.float32 = "float32"
torch.tensor = lambda data, dtype=None, requires_grad=False: _Tensor(list(data))
torch.nn = types.SimpleNamespace(functional=types.SimpleNamespace(mse_loss=_mse_loss))
sys.modules["torch"] = torch
"""


class PassThrough:
    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        return x


def test_a_loss_torch_refuses_fails_the_composite_fit():
    child = Child(prelude=FAKE_TORCH)
    try:
        child.load(p=PassThrough())
        reply = child.ask({"cmd": "COMPOSITE_FIT", "node_ids": ["p"], "data": tensor([1.0, 2.0]),
                           "y": tensor([0.0, 1.0, 2.0])})
        assert reply["ok"] is False, reply
        assert reply["error"] == "RuntimeError: The size of tensor a (2) must match the size of tensor b (3)"
        fine = child.ask({"cmd": "COMPOSITE_FIT", "node_ids": ["p"], "data": tensor([1.0, 2.0]),
                          "y": tensor([0.0, 1.0])})
        assert fine["ok"] is True and seen(fine["result"]) == ([2], [1.0, 2.0]), fine
    finally:
        child.close()


# ---- the modules a plan's filters use, for its key's template -------------


def _uses_colorsys(x, state=None):
    # Pickled by value: the module travels as a name its global is imported by.
    return colorsys.rgb_to_hsv(x, x, x)


THING = "class Thing:\n    def fit(self, x, y):\n        return {}\n"


def _dist_info(root, module, record=None, top_level=True):
    info = root / f"{module}-1.0.dist-info"
    info.mkdir()
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {module}-dist\nVersion: 1.0\n")
    if top_level:
        (info / "top_level.txt").write_text(module + "\n")
    if record is not None:
        (info / "RECORD").write_text("".join(f"{path},,\n" for path in record + [f"{info.name}/METADATA"]))


def _install(root, module, how):
    """`module` on the path at `root`, installed as `how` says."""
    if how == "package in RECORD":
        (root / module).mkdir()
        (root / module / "__init__.py").write_text(THING)
    else:
        (root / f"{module}.py").write_text(THING)
    if how == "top_level.txt":
        _dist_info(root, module)
    elif how == "module in RECORD":
        _dist_info(root, module, record=[f"{module}.py"], top_level=False)
    elif how == "package in RECORD":
        _dist_info(root, module, record=[f"{module}/__init__.py"], top_level=False)
    elif how == "shadowing":
        # A distribution of that name lies further down the path; the file
        # imported is not its.
        elsewhere = root.parent / "elsewhere"
        elsewhere.mkdir(exist_ok=True)
        (elsewhere / f"{module}.py").write_text(THING)
        _dist_info(elsewhere, module)


# Modules the filters' loading imports, how each is installed, and whether a
# template may import it.
INSTALLED = [
    ("vorn_top_level_mod", "top_level.txt", True),
    ("vorn_record_mod", "module in RECORD", True),
    ("vorn_record_pkg", "package in RECORD", True),
    ("vorn_loose_mod", "in no distribution", False),
    ("vorn_shadowing_mod", "shadowing", False),
]


class _ImportsInForward:
    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        # A module of the standard library and an installed library nothing
        # else imports.
        import msgpack  # noqa: F401
        import wave  # noqa: F401

        return x


def test_modules_names_what_the_standard_library_or_an_installed_distribution_provides(tmp_path, monkeypatch):
    """MODULES after a plan: the modules the child imported since it started
    (loading the filters, and inside their fit and forward alike) that the
    standard library or an installed distribution provides, with
    requirements or without; never the script's own (those reading the
    records imports included), never a module sent by value, never one
    outside the distribution whose name it has."""
    root = tmp_path / "path"
    root.mkdir()
    for module, how, _ in INSTALLED:
        _install(root, module, how)
    sent = tmp_path / "client"
    sent.mkdir()
    (sent / "vorn_sent_mod.py").write_text(THING)
    _dist_info(root, "vorn_sent_mod")  # a distribution of that name is no reason
    monkeypatch.setenv("PYTHONPATH", f"{root}{os.pathsep}{tmp_path / 'elsewhere'}")
    for where in (sent, root):
        monkeypatch.syspath_prepend(str(where))
    things = {module: __import__(module).Thing() for module, _, _ in INSTALLED}
    by_value = __import__("vorn_sent_mod")
    cloudpickle.register_pickle_by_value(by_value)
    c = Child()
    try:
        assert c.ask({"cmd": "MODULES"}) == {"ok": True, "modules": []}
        c.load(f=fractions.Fraction(1, 2), g=_uses_colorsys, v=by_value.Thing(), **things)
        named = None
        for requirements in ([], ["vorn_top_level_mod-dist==1.0"]):
            reply = c.ask({"cmd": "MODULES", "requirements": requirements})
            assert reply["ok"] is True, reply
            assert named is None or set(reply["modules"]) == named, "what reading the records imported was named"
            named = set(reply["modules"])
        assert {"fractions", "colorsys"} <= named
        assert not {"cloudpickle", "json", "base64", "pickle", "importlib.metadata", "__main__"} & named
        assert "vorn_sent_mod" not in named
        for module, how, expected in INSTALLED:
            assert (module in named) == expected, (module, how)
        # Modules a filter imports inside forward count too.
        assert not {"wave", "msgpack"} & set(c.ask({"cmd": "MODULES"})["modules"])
        c.load(lazy=_ImportsInForward())
        assert c.ask({"cmd": "FORWARD", "node_id": "lazy", "data": {"type": "Tensor", "data": {"values": [1.0], "shape": [1]}}})["ok"]
        assert {"wave", "msgpack"} <= set(c.ask({"cmd": "MODULES"})["modules"])
    finally:
        cloudpickle.unregister_pickle_by_value(by_value)
        c.close()


# ---- allocators kept from starting threads a template could not fork with --


class _AllocatorSettings:
    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        return {"JE_ARROW_MALLOC_CONF": os.environ.get("JE_ARROW_MALLOC_CONF")}


@pytest.mark.parametrize("given, seen_by_filters", [
    (None, "background_thread:false"),
    ("narenas:2", "narenas:2,background_thread:false"),
    # Of a setting given twice, the later one holds.
    ("background_thread:true", "background_thread:true,background_thread:false"),
    ("background_thread:false", "background_thread:false"),
])
def test_pyarrows_allocator_is_asked_for_no_background_thread_keeping_the_workers_setting(
        monkeypatch, given, seen_by_filters):
    if given is None:
        monkeypatch.delenv("JE_ARROW_MALLOC_CONF", raising=False)
    else:
        monkeypatch.setenv("JE_ARROW_MALLOC_CONF", given)
    c = Child()
    try:
        c.load(a=_AllocatorSettings())
        reply = c.ask({"cmd": "FORWARD", "node_id": "a", "data": EMPTY})
        assert result(reply) == {"JE_ARROW_MALLOC_CONF": seen_by_filters}
    finally:
        c.close()


def _thread_names():
    return sorted(open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task"))


class _ImportsPyarrow:
    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        import pyarrow  # noqa: F401

        return {"threads": _thread_names()}


def test_pyarrow_imported_in_a_child_starts_no_allocator_thread():
    pytest.importorskip("pyarrow")
    c = Child()
    try:
        c.load(p=_ImportsPyarrow())
        threads = result(c.ask({"cmd": "FORWARD", "node_id": "p", "data": EMPTY}))["threads"]
        assert "jemalloc_bg_thd" not in threads, threads
    finally:
        c.close()
