# Values between the worker and a plan child's filters: how a value the
# worker sends is handed to a filter (as the local bridge hands it), and how
# what a filter returns becomes a value form (by the local conversion's
# rules, refused with its texts). Tensors travel as the bytes of their
# 64-bit floats after the command's or reply's line.
#
# Owns no process and holds nothing past a command: the bytes after the line
# being answered and those of its reply are set and dropped by the plan
# child's loop (plan_child.py) for each command.
import array
import base64
import itertools
import json
import math
import numbers
import pickle
import struct
import sys

import cloudpickle

PICKLE_KEY = "__pickle_b64__"

# The text the local conversion refuses a value with; a result refused here
# carries it so that a worker's refusal reads as the local one.
REFUSAL = "Cannot convert Python object to Value. Expected list, 2D list, dict, or JSON string."

_NAN = float("nan")


def _pickle_b64(obj):
    # cloudpickle writes an ordinary pickle, but also handles objects of
    # classes that only exist because a filter was loaded by value.
    return base64.b64encode(cloudpickle.dumps(obj, protocol=pickle.DEFAULT_PROTOCOL)).decode("ascii")


def _unpickle_b64(text):
    return pickle.loads(base64.b64decode(text))


# ---- values from the worker: what the local bridge hands a filter ----------


def _floats(values):
    # A value that is not finite travels as null in the JSON value form (its
    # writer knows no other form for it) and is NaN here; sum() stops at the
    # first null.
    try:
        sum(values)
        return values
    except TypeError:
        return [_NAN if v is None else v for v in values]


# Tensors travel between the worker and this child as the bytes of their
# 64-bit floats, little-endian ("F64" forms): every value exact (NaN, the
# infinities and -0.0 too), and far cheaper to read and write than a list of
# decimal texts. The JSON value form ("Tensor") is read as well.
_BIG_ENDIAN = sys.byteorder == "big"

# The worker sends those bytes after the command's line: the line begins
# {"attached":N, and N bytes follow its end, which the command's F64 forms
# name by offset ("at"). Such a command is answered in kind. A command
# without bytes after its line (one a test writes by hand, say) may give its
# F64 forms in Base64 ("b64") and is answered so. Bytes after the line spare
# both sides the Base64 text of megabytes of floats.
_ATTACHED = b'{"attached":'
_attached_in = b""     # the bytes after the line being answered
_attached_out = None   # while answering in kind: the reply's bytes, in order
_attached_size = 0     # and their count


def _attached_count(line):
    """N of a line that begins {"attached":N, (None for any other line)."""
    if not line.startswith(_ATTACHED):
        return None
    start = end = len(_ATTACHED)
    while end < len(line) and 48 <= line[end] <= 57 and end - start <= 20:
        end += 1
    if end == start or line[end:end + 1] not in (b",", b"}"):
        return None
    return int(line[start:end])


def _f64_values(data, shape):
    values = array.array("d")
    if "at" in data:
        at = data["at"]
        size = 8 * math.prod(shape)
        if type(at) is not int or at < 0 or size < 0 or at + size > len(_attached_in):
            raise ValueError("tensor of shape %r at %r lies past the %d bytes after the command"
                             % (shape, at, len(_attached_in)))
        values.frombytes(_attached_in[at:at + size])
    else:
        values.frombytes(base64.b64decode(data["b64"]))
    if _BIG_ENDIAN:
        values.byteswap()
    return values.tolist()


def _shaped(values, shape):
    """A tensor's values as the filter sees them: a two-dimensional tensor as
    a list of row lists, any other as the flat list."""
    if len(shape) == 2:
        rows, cols = shape
        if rows * cols != len(values):
            raise ValueError("tensor of shape [%d, %d] holds %d values" % (rows, cols, len(values)))
        return [values[i * cols:(i + 1) * cols] for i in range(rows)]
    return values


def _decode(v):
    """A value form from the worker as the filter sees it: a two-dimensional
    tensor as a list of row lists, any other tensor as a flat list of floats,
    JSON as the document, bytes as bytes, the empty value as None."""
    if v is None:
        return None
    kind = v.get("type")
    if kind == "F64":
        data = v["data"]
        shape = data.get("shape", [])
        return _shaped(_f64_values(data, shape), shape)
    if kind == "Tensor":
        data = v["data"]
        return _shaped(_floats(data.get("values", [])), data.get("shape", []))
    if kind == "Json":
        return v["data"]
    if kind == "Bytes":
        return bytes(v["data"])
    if kind == "Empty":
        return None
    raise ValueError("unknown value type: %r" % (kind,))


def _is_pickled_state(v):
    """Whether the state form is the wrapper of a state the worker holds
    pickled (a Python object)."""
    if v is None or v.get("type") != "Json":
        return False
    doc = v.get("data")
    return isinstance(doc, dict) and len(doc) == 1 and isinstance(doc.get(PICKLE_KEY), str)


def _decode_state(v):
    """A node's state: a state the worker holds pickled is the object again.
    Only here: data and labels are handed over as they are."""
    if _is_pickled_state(v):
        return _unpickle_b64(v["data"][PICKLE_KEY])
    return _decode(v)


# ---- results for the worker: the local conversion's rules ------------------


class Refused(RuntimeError):
    """A result the local conversion refuses; its text is the local one."""


def _refused(text=REFUSAL):
    return Refused("RuntimeError: " + text)


_sequence_check = None


def _is_sequence(obj):
    """Whether the interpreter's sequence protocol takes the object (strings
    and dicts never), as the local conversion asks."""
    global _sequence_check
    t = type(obj)
    if t is list or t is tuple or t is bytes or t is bytearray or t is range:
        return True
    if isinstance(obj, (str, dict)):
        return False
    if _sequence_check is None:
        try:
            import ctypes

            check = ctypes.pythonapi.PySequence_Check
            check.argtypes = [ctypes.py_object]
            check.restype = ctypes.c_int
            _sequence_check = lambda o: check(o) == 1
        except Exception:
            _sequence_check = lambda o: hasattr(type(o), "__getitem__")
    return _sequence_check(obj)


def _items(seq):
    if type(seq) is list or type(seq) is tuple:
        return seq
    try:
        return list(seq)
    except Exception:
        return None


def _complex_refused(dtype):
    return Refused("TypeError: complex numbers have no Value form (dtype %s): take .real, .imag or abs() first"
                   % dtype)


def _complex_name(x):
    """The name of a complex number's type ("complex", or numpy's dtype name
    "complex128"), or None, as the local conversion names it."""
    if isinstance(x, (float, int)):
        return None
    if type(x) is complex:
        return "complex"
    np = sys.modules.get("numpy")
    if np is not None and isinstance(x, (np.complexfloating, np.ndarray)):
        dtype = getattr(x, "dtype", None)
        if getattr(dtype, "kind", None) == "c":
            return str(dtype)
    if isinstance(x, complex):
        return type(x).__name__
    return None


# The item types that struct (float()) takes silently although they are
# complex: numpy's complex scalars keep their real part (with only a
# warning), a one-item complex array its item.
_complex_like = None


def _complex_among(rows):
    """The refusal of the first complex number among the rows' items, all
    of which struct took as numbers, or None. Checked once over all the rows:
    a sum of real numbers is real, and any complex makes it complex, at a
    fraction of the cost of a look at every item's type."""
    global _complex_like
    np = sys.modules.get("numpy")
    if np is None:
        return None  # no complex number gets past struct without numpy
    try:
        total = sum(itertools.chain.from_iterable(rows))
        if isinstance(total, (float, int)) and not isinstance(total, complex):
            return None
    except Exception:
        pass
    if _complex_like is None:
        _complex_like = frozenset((np.complex64, np.complex128, np.clongdouble, np.ndarray))
    if _complex_like.isdisjoint(map(type, itertools.chain.from_iterable(rows))):
        return None
    for x in itertools.chain.from_iterable(rows):
        name = _complex_name(x)
        if name is not None:
            return _complex_refused(name)
    return None


def _numbers(items):
    """The items' bytes as little-endian 64-bit floats when every one is a
    number (what float() of the C API takes: floats, ints, bools, __float__,
    __index__), else None. struct converts each item exactly as array("d")
    does (PyFloat_AsDouble), in half the time. Where struct stops, a complex
    number met before any item that is no number is refused, as locally;
    what struct took must still pass _complex_among."""
    try:
        return struct.pack("<%dd" % len(items), *items)
    except Exception:
        pass
    for x in items:
        name = _complex_name(x)
        if name is not None:
            raise _complex_refused(name)
        try:
            struct.pack("<d", x)
        except Exception:
            return None
    return None


def _tensor_bytes(raw, shape):
    """The tensor form of its floats' bytes (little-endian): an offset into
    the bytes after the reply's line when answering in kind, else Base64."""
    global _attached_size
    if _attached_out is not None:
        at = _attached_size
        _attached_out.append(raw)
        _attached_size += memoryview(raw).nbytes
        return {"type": "F64", "shape": shape, "at": at}
    return {"type": "F64", "shape": shape, "b64": base64.b64encode(raw).decode("ascii")}


def _numpy_tensor(obj):
    """A one- or two-dimensional numpy array of numbers or booleans, or None."""
    t = type(obj)
    if t.__name__ != "ndarray" or t.__module__ != "numpy":
        return None
    if obj.ndim not in (1, 2) or obj.dtype.kind not in "biuf":
        return None
    if obj.shape[0] == 0:
        return _tensor_bytes(b"", [0, 0])
    # Row by row (C order), whatever the array's own layout.
    return _tensor_bytes(obj.astype("<f8").tobytes(), list(obj.shape))


# What the local conversion reads without asking for numpy's array
# interface: the built-in sequences, dicts, texts and numbers.
_NO_ARRAY_INTERFACE = frozenset((list, tuple, dict, str, bytes, bytearray, float, int, bool, type(None)))
_ARRAY_INTERFACE = ("__array__", "__array_interface__", "__array_struct__")
_HEAP_TYPE = 1 << 9


def _array_rows(obj):
    """numpy.asarray of an object that is no ndarray (of any class), list,
    tuple, dict, str, number or bytes, but whose type offers numpy's array
    interface, when that array has one or two dimensions; else None (the
    object then converts by the general rules). A DataFrame's iteration
    gives its column labels: its rows are what numpy gives."""
    t = type(obj)
    if t in _NO_ARRAY_INTERFACE or isinstance(obj, (list, tuple, dict, str, bytes, bytearray, float, int)):
        return None
    if not any(hasattr(t, name) for name in _ARRAY_INTERFACE):
        return None
    np = sys.modules.get("numpy")
    if np is None or isinstance(obj, np.ndarray):
        return None
    try:
        rows = np.asarray(obj)
    except Exception:
        return None  # read as before (a tensor that needs its gradient, say)
    if type(rows) is not np.ndarray or rows.ndim not in (1, 2):
        return None
    return rows


def _tp_name(t):
    """The type's name as the interpreter's C API has it (tp_name)."""
    if t.__flags__ & _HEAP_TYPE or t.__module__ == "builtins":
        return t.__name__
    return "%s.%s" % (t.__module__, t.__name__)


def _array_form(rows, obj):
    """The value form of an array-like's rows (`rows`, numpy.asarray of
    `obj`); a refusal names the object's type, as locally."""
    form = _numpy_tensor(rows)
    if form is not None:
        return form
    return _sequence_tensor(rows, "%s Got %s, whose values are not all numbers." % (REFUSAL, _tp_name(type(obj))))


def _sequence_tensor(obj, refusal=REFUSAL):
    items = _items(obj)
    if items is None:
        raise _refused(refusal)
    if not items:
        return _tensor_bytes(b"", [0, 0])
    # Rows: every item a sequence of numbers, all of one length. Locally a
    # complex number is refused when its row is read: in the rows read so
    # far, whichever way the loop ends.
    rows = []
    read = []
    cols = None
    ragged = False
    for item in items:
        if not _is_sequence(item):
            break
        row = _items(item)
        try:
            values = None if row is None else _numbers(row)
        except Refused as e:
            raise _complex_among(read) or e
        if values is None:
            break
        if cols is None:
            cols = len(row)
        elif len(row) != cols:
            ragged = True
        rows.append(values)
        read.append(row)
    else:
        refused = _complex_among(read)
        if refused is not None:
            raise refused
        if ragged:
            raise _refused(refusal)
        return _tensor_bytes(b"".join(rows), [len(rows), cols])
    refused = _complex_among(read)
    if refused is not None:
        raise refused
    values = _numbers(items)
    if values is None:
        raise _refused(refusal)
    refused = _complex_among((items,))
    if refused is not None:
        raise refused
    return _tensor_bytes(values, [len(items)])


def _to_form(obj):
    """The value form of a result, by the local conversion's rules, or Refused."""
    form = _numpy_tensor(obj)
    if form is not None:
        return form
    rows = _array_rows(obj)
    if rows is not None:
        return _array_form(rows, obj)
    if _is_sequence(obj):
        return _sequence_tensor(obj)
    if isinstance(obj, dict):
        try:
            text = json.dumps(obj)
        except Exception as e:
            raise Refused("%s: %s" % (type(e).__qualname__, e)) from e
        # json.dumps writes non-finite floats as words no JSON reader takes.
        if "NaN" in text or "Infinity" in text:
            where = _first_non_finite(obj, "")
            if where is not None:
                raise _refused("NaN and Infinity have no JSON form: the value at %s is %s" % where)
        # The worker reads the text with the reader the local conversion uses.
        return {"type": "Json", "text": text}
    if isinstance(obj, str):
        try:
            obj.encode("utf-8")
        except UnicodeEncodeError:
            raise _refused()
        # Refused by the worker unless it is one JSON document.
        return {"type": "Str", "text": obj}
    raise _refused()


def _first_non_finite(obj, path):
    """(subscripts, word) of the first value json.dumps wrote as NaN,
    Infinity or -Infinity, reading what it reads, or None."""
    if isinstance(obj, float):
        if obj != obj:
            return path, "NaN"
        if obj in (math.inf, -math.inf):
            return path, "Infinity" if obj > 0 else "-Infinity"
        return None
    if isinstance(obj, dict):
        for k, v in obj.items():
            found = _first_non_finite(v, "%s[%r]" % (path, k))
            if found is not None:
                return found
    elif isinstance(obj, (list, tuple)):
        for i, v in enumerate(obj):
            found = _first_non_finite(v, "%s[%d]" % (path, i))
            if found is not None:
                return found
    return None


def _is_plain(obj):
    """Whether the object is of a kind the local conversion takes or refuses
    for what it holds (None, numbers, texts, sets, the built-in sequences,
    dicts, numpy arrays, array-likes read as their rows): such a refusal
    stands for a state too."""
    if obj is None or isinstance(obj, _PLAIN_KINDS):
        return True
    t = type(obj)
    return (t.__name__ == "ndarray" and t.__module__ == "numpy") or _array_rows(obj) is not None


_PLAIN_KINDS = (str, bytes, bytearray, list, tuple, range, set, frozenset, dict, numbers.Number)


def _state_form(obj):
    """A fitted state: as a result, but another Python object (a fitted model,
    a dict holding one) stays on the worker pickled."""
    try:
        return _to_form(obj)
    except Refused:
        if _is_plain(obj) and not (isinstance(obj, dict) and _json_refuses_type(obj)):
            raise
    return {"type": "Pickle", "b64": _pickle_b64(obj)}


def _json_refuses_type(d):
    try:
        json.dumps(d)
    except TypeError:
        return True
    except Exception:
        return False
    return False
