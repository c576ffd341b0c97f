"""Value conversions both ways, seen through a fitted graph of one filter:
what forward() accepts and refuses, and what filters receive and return."""

import json
import math

import pytest

from vorn import Graph

from dataframe_cases import DATAFRAME_REFUSAL, FRAMES, PLACES, frame_outcomes
from graph_filters import Identity, Recorder, Returns

REFUSAL = "Cannot convert Python object to Value. Expected list, 2D list, dict, or JSON string."


class Sized:
    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if i >= self.n:
            raise IndexError(i)
        return i * 0.5


class Floaty:
    def __float__(self):
        return 2.5


class Indexy:
    def __index__(self):
        return 7


def fitted(filter_):
    g = Graph()
    g.node(filter_)
    g.fit([0.0])
    return g


def received(value):
    """What a filter receives for `value` given to forward()."""
    rec = Recorder()
    fitted(rec).forward(value)
    return rec._seen[-1][0]


@pytest.mark.parametrize(
    "given, expected",
    [
        ([], []),
        ((), []),
        ([[1, 2], [3, 4]], [[1.0, 2.0], [3.0, 4.0]]),
        (((1, 2), [3, 4]), [[1.0, 2.0], [3.0, 4.0]]),
        ([[], []], [[], []]),
        ((1, 2.5, True), [1.0, 2.5, 1.0]),
        (b"ab", [97.0, 98.0]),
        (bytearray(b"\x00\xff"), [0.0, 255.0]),
        (range(3), [0.0, 1.0, 2.0]),
        ([b"ab", b"cd"], [[97.0, 98.0], [99.0, 100.0]]),
        ([range(2), range(2)], [[0.0, 1.0], [0.0, 1.0]]),
        (Sized(3), [0.0, 0.5, 1.0]),
        ([Floaty(), Indexy()], [2.5, 7.0]),
        ([float("inf"), -0.0], [float("inf"), -0.0]),
        ({"b": [1, 2], "a": {"z": None, "y": True}}, {"a": {"y": True, "z": None}, "b": [1, 2]}),
        ("[1, 2]", [1, 2]),
        ('  {"k": "v"}  ', {"k": "v"}),
        ('"text"', "text"),
        ("3.5", 3.5),
        ("null", None),
        ('{"big": 18446744073709551615, "neg": -5, "f": 1.0}', {"big": 2**64 - 1, "f": 1.0, "neg": -5}),
    ],
)
def test_accepted_values_reach_the_filter_converted(given, expected):
    got = received(given)
    assert got == expected
    assert type(got) is type(expected)
    if isinstance(expected, dict):
        assert list(got) == sorted(got)  # JSON objects keep sorted keys


def test_tensor_values_come_back_as_floats():
    got = received([[1, 2], [3, 4]])
    assert all(type(v) is float for row in got for v in row)
    assert all(type(v) is float for v in received([1, True, 3]))


@pytest.mark.parametrize(
    "given",
    [
        None,
        3,
        2.5,
        True,
        {1, 2},
        frozenset(),
        ["a", "b"],
        [1, None],
        [1, [2]],
        [[1], 2],
        [[[1]]],
        [{"a": 1}],
        "abc",
        "[1, 2",
        "[1] x",
        object(),
        [10**400],
        "\ud800",
    ],
)
def test_refused_values(given):
    g = fitted(Identity())
    with pytest.raises(RuntimeError) as err:
        g.forward(given)
    assert str(err.value) == REFUSAL


@pytest.mark.parametrize("ragged", [[[1, 2], [3]], [[1], [2, 3]], [[], [1]], [(1, 2), (3, 4, 5)]])
def test_ragged_rows_are_refused(ragged):
    g = fitted(Identity())
    with pytest.raises(RuntimeError) as err:
        g.forward(ragged)
    assert str(err.value) == REFUSAL


@pytest.mark.parametrize(
    "given, where",
    [
        ({"x": float("nan")}, "['x'] is NaN"),
        ({"a": 1, "b": [0.5, (2.0, float("inf"))]}, "['b'][1][1] is Infinity"),
        ({"a": {3: {"c": -float("inf")}}, "z": float("nan")}, "['a'][3]['c'] is -Infinity"),
    ],
)
def test_dict_with_non_finite_float_says_where(given, where):
    g = fitted(Identity())
    with pytest.raises(RuntimeError) as err:
        g.forward(given)
    assert str(err.value) == "NaN and Infinity have no JSON form: the value at " + where


def test_dict_whose_text_holds_the_words_nan_and_infinity_is_taken():
    assert received({"NaN": "Infinity", "x": [1.5]}) == {"NaN": "Infinity", "x": [1.5]}


@pytest.mark.filterwarnings("error::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize(
    "make, dtype",
    [
        (lambda np: np.array([1.0, 2j]), "complex128"),
        (lambda np: np.array([[1.0], [2j]], dtype=np.complex64), "complex64"),
        (lambda np: [np.clongdouble(1), 2.0], lambda np: str(np.dtype(np.clongdouble))),  # complex256 on x86
        (lambda np: list(np.array([1.0, 2.0], dtype=np.complex128)), "complex128"),
        (lambda np: [1.0, 1 + 2j], "complex"),
        (lambda np: [[1.0, 2.0], [3.0, 4j]], "complex"),
        # The first complex number read names the dtype.
        (lambda np: [[1.0, np.complex64(1)], [2.0, 1j]], "complex64"),
        (lambda np: [np.complex64(1), "a", 1j], "complex64"),
        (lambda np: [[1.0, 2.0], [np.complex64(1), 2.0], "ragged"], "complex64"),
        (lambda np: __import__("pandas").DataFrame([[1.0, 2j]]), "complex128"),
    ],
)
def test_complex_numbers_are_refused_naming_their_dtype(make, dtype):
    np = pytest.importorskip("numpy")
    dtype = dtype(np) if callable(dtype) else dtype
    text = f"complex numbers have no Value form (dtype {dtype}): take .real, .imag or abs() first"
    with pytest.raises(TypeError) as given:
        fitted(Identity()).forward(make(np))
    assert str(given.value) == text
    with pytest.raises(RuntimeError) as returned:
        fitted(Returns(make(np))).forward([0.0])
    assert str(returned.value) == "TypeError: " + text


def test_dict_that_json_cannot_write_raises_its_type_error():
    g = fitted(Identity())
    with pytest.raises(TypeError, match="not JSON serializable"):
        g.forward({"x": object()})


def test_dict_subclass_goes_through_json():
    class D(dict):
        pass

    assert received(D(b=1, a=2)) == {"a": 2, "b": 1}


def test_conversion_error_in_fit_is_raised_unchanged():
    g = Graph()
    g.node(Identity())
    with pytest.raises(RuntimeError) as err:
        g.fit("not json")
    assert str(err.value) == REFUSAL
    with pytest.raises(RuntimeError) as err:
        g.fit([1.0], y={1, 2})
    assert str(err.value) == REFUSAL
    assert "fitted=false" in repr(g)


@pytest.mark.parametrize(
    "returned, expected",
    [
        ([1, 2], [1.0, 2.0]),
        ([[1.5]], [[1.5]]),
        ({"z": 1, "a": [True, None]}, {"a": [True, None], "z": 1}),
        ("[1, 2.0, \"s\"]", [1, 2.0, "s"]),
        ("\"caf\u00e9\"", "caf\u00e9"),
    ],
)
def test_filter_outputs_come_back_as_python(returned, expected):
    g = fitted(Returns(returned))
    got = g.forward([0.0])
    assert got == expected
    assert json.dumps(got) == json.dumps(expected)


def test_filter_returning_unconvertible_value_fails_with_the_type_name():
    g = Graph()
    g.node(Returns(None))
    with pytest.raises(RuntimeError) as err:
        g.fit([0.0])
    assert str(err.value) == "RuntimeError: " + REFUSAL


def test_states_and_labels_reach_the_filter_as_python():
    class Fits:
        def __init__(self):
            self._calls = []

        def fit(self, x, y):
            self._calls.append(("fit", x, y))
            return {"w": 2}

        def forward(self, x, state):
            self._calls.append(("forward", x, state))
            return x

    f = Fits()
    g = Graph()
    g.node(f)
    g.fit([[1, 2]], y=[3])
    g.forward("[5]")
    assert f._calls == [
        ("fit", [[1.0, 2.0]], [3.0]),
        ("forward", [[1.0, 2.0]], {"w": 2}),
        ("forward", [5], {"w": 2}),
    ]


def test_large_flat_list_round_trips():
    values = [float(i) / 3 for i in range(100_000)]
    assert fitted(Identity()).forward(values) == values
    assert math.isnan(fitted(Identity()).forward([float("nan")])[0])


def test_numpy_arrays_and_scalars_are_sequences_of_numbers():
    np = pytest.importorskip("numpy")

    class Doubles:
        _kind = "stateless"

        def fit(self, x, y):
            return None

        def forward(self, x, state):
            return np.asarray(x) * 2  # a filter may answer with an array too

    g = fitted(Doubles())
    assert g.forward(np.arange(6.0).reshape(2, 3)) == [[0.0, 2.0, 4.0], [6.0, 8.0, 10.0]]
    assert g.forward(np.arange(3)) == [0.0, 2.0, 4.0]
    assert g.forward([np.float32(1.5), np.int64(2)]) == [3.0, 4.0]


def _numpy_cases():
    np = pytest.importorskip("numpy")
    base = np.array([[0.1, -2.5, 3.0], [np.nan, np.inf, -0.0]])
    ints = np.array([[0, -1, 127], [5, 6, 7]])
    return [
        base,
        base.T,  # strided: columns of the original
        base[:, ::2],
        base[1],
        base.astype(np.float32),
        base.astype(np.float16),
        base.astype(np.longdouble),
        np.array([2**63 - 1, -(2**63), 3]),
        np.array([2**64 - 1, 0], dtype=np.uint64),
        *(ints.astype(t) for t in (np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32)),
        np.array([[True, False], [False, True]]),
        base.astype(">f8"),  # foreign byte order
        np.zeros((0,)),
        np.zeros((0, 4)),
        np.zeros((3, 0)),
        np.array([1 + 2j, 3]),  # complex: refused, never its real part
        np.array([[1 + 2j], [3]], dtype=np.complex64),
        np.zeros((3, 0), dtype=complex),  # no number read, none refused
        np.array(["a", "b"]),
        np.array([[1.0, None]], dtype=object),
        np.zeros((2, 2, 2)),
        np.float64(4.0).reshape(()),
    ]


def _received_or_error(value):
    try:
        return repr(received(value))  # repr: NaN equals NaN, -0.0 differs from 0.0
    except (RuntimeError, TypeError) as e:
        return f"{type(e).__name__}: {e}"


# A complex number read through float() would warn and keep its real part.
@pytest.mark.filterwarnings("error::numpy.exceptions.ComplexWarning")
def test_numpy_arrays_convert_as_their_items_would():
    np = pytest.importorskip("numpy")

    class Sub(np.ndarray):
        """An ndarray subclass takes the item by item path."""

    for array in _numpy_cases():
        assert _received_or_error(array) == _received_or_error(array.view(Sub)), (array.dtype, array.shape)


def test_empty_numpy_arrays_give_the_empty_matrix():
    np = pytest.importorskip("numpy")

    class Echo:
        _kind = "stateless"

        def fit(self, x, y):
            return {}

        def forward(self, x, state):
            return x

    g = Graph()
    for name in ("a", "b", "j"):
        g.node(name, Echo())
    g.edge("a", "j")
    g.edge("b", "j")
    g.fit([0.0])
    # The join sees the wire forms of its inputs, shapes included.
    for shape in ((0,), (0, 3)):
        assert g.forward(np.zeros(shape))["a"]["data"]["shape"] == [0, 0]
    assert g.forward(np.zeros((2, 0)))["a"]["data"]["shape"] == [2, 0]


def test_matrix_rows_from_values_are_plain_lists_that_still_work():
    import gc

    rows = fitted(Identity()).forward([[1.0, 2.0], [3.0, 4.0]])
    rows[0].append(5.0)
    rows[1][0] = -3.0
    assert rows == [[1.0, 2.0, 5.0], [-3.0, 4.0]]
    gc.collect()
    assert rows == [[1.0, 2.0, 5.0], [-3.0, 4.0]]


# ---- a DataFrame is taken by its rows ---------------------------------------


@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("name", list(FRAMES))
def test_a_dataframe_gives_what_the_numpy_array_of_its_data_gives(name, place):
    pytest.importorskip("pandas")
    got, expected = frame_outcomes(name, place)
    assert got == expected
    assert (DATAFRAME_REFUSAL in str(got)) == name.startswith("text-")


class _ArrayLike:
    """Offers numpy's array interface and iterates the same rows; its
    interface raises `fails` when given (as a tensor that needs its
    gradient does)."""

    def __init__(self, array, fails=None):
        self._array = array
        self._fails = fails

    def __array__(self, dtype=None, copy=None):
        if self._fails is not None:
            raise self._fails
        return self._array

    def __len__(self):
        return len(self._array)

    def __getitem__(self, i):
        return self._array[i]


# What these give does not depend on whether they are read through numpy's
# array interface or item by item: each keeps what it converted to before
# (a masked array its masked element, read as NaN with a warning).
@pytest.mark.filterwarnings("ignore:Warning. converting a masked element to nan:UserWarning")
@pytest.mark.parametrize(
    "make",
    [
        lambda np, pd: pd.Series([1, 2, 3]),
        lambda np, pd: pd.Series([True, False]),
        lambda np, pd: pd.Series([1, 2.5], dtype=object),
        lambda np, pd: pd.Series([[1, 2], [3, 4]]),
        lambda np, pd: pd.Series(["a", "b"]),
        lambda np, pd: _ArrayLike(np.arange(8.0).reshape(2, 2, 2)),
        lambda np, pd: _ArrayLike(np.arange(4.0).reshape(2, 2)),
        lambda np, pd: _ArrayLike(np.arange(4.0).reshape(2, 2), fails=ValueError("needs its gradient")),
        lambda np, pd: np.float64(1.5),
        lambda np, pd: np.int64(2),
        lambda np, pd: np.array(2.0),
        lambda np, pd: np.ma.masked_array([1.0, 2.0], mask=[False, True]),
        lambda np, pd: memoryview(b"ab"),
        lambda np, pd: __import__("array").array("d", [1.0, 2.0]),
        lambda np, pd: range(3),
    ],
    ids=["series-of-ints", "series-of-bools", "series-of-objects", "series-of-lists", "series-of-text",
         "3-d-array-like", "2-d-array-like",
         "array-like-whose-interface-fails", "numpy-float", "numpy-int", "0-d-array",
         "masked-array", "memoryview", "array-array", "range"],
)
def test_objects_whose_iteration_gives_their_rows_keep_their_value(make):
    np = pytest.importorskip("numpy")
    pd = pytest.importorskip("pandas")
    obj = make(np, pd)
    try:
        items = list(obj)
    except TypeError:
        items = obj  # no items: refused as the object itself
    got, as_items = _received_or_error(obj), _received_or_error(items)
    # A refusal of an array-like names its type after the usual text.
    assert got == as_items or (got.startswith("RuntimeError: " + REFUSAL + " Got ") and
                               as_items == "RuntimeError: " + REFUSAL), (got, as_items)


def test_an_interrupt_raised_by_an_array_likes_interface_propagates():
    np = pytest.importorskip("numpy")
    with pytest.raises(KeyboardInterrupt):
        fitted(Identity()).forward(_ArrayLike(np.arange(3.0), fails=KeyboardInterrupt()))
