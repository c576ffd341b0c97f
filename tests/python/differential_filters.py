"""Filters for the differential tests (local against a worker). node() pickles
this module by value. numpy is imported inside the methods: a top-level import
would be captured as a requirement, and the worker would prepare an
environment for it."""

import math


def _np():
    import numpy

    return numpy


class Center:
    """Column means of a 2-D input; numpy out."""

    def fit(self, x, y=None):
        return {"m": _np().asarray(x).mean(axis=0).tolist()}

    def forward(self, x, state):
        return _np().asarray(x) - state["m"]


class Scale:
    _kind = "stateless"

    def __init__(self, factor):
        self.factor = factor

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        return (_np().asarray(x) * self.factor).tolist()


class AsTuple:
    """A flat input back as a tuple, a 2-D one as a tuple of tuples."""

    _kind = "stateless"

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        if x and isinstance(x[0], list):
            return tuple(tuple(r) for r in x)
        return tuple(x)


class Rows:
    """Whatever the input, a list of rows of its row sums and lengths."""

    _kind = "stateless"

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        rows = x if x and isinstance(x[0], list) else [x]
        return [[sum(r), float(len(r))] for r in rows]


class Describe:
    """A dict out: what the filter was handed, described."""

    def fit(self, x, y=None):
        return {"n": len(x), "y": y, "kind": type(x).__name__}

    def forward(self, x, state):
        first = x[0] if isinstance(x, list) and x else None
        return {"state": state, "type": type(x).__name__, "first": repr(first)}


class LabelMean:
    """Fitted on its labels: adds their mean."""

    def fit(self, x, y):
        flat = [v for r in y for v in r] if y and isinstance(y[0], list) else list(y)
        return {"ymean": sum(flat) / len(flat)}

    def forward(self, x, state):
        return (_np().asarray(x, dtype=float) + state["ymean"]).tolist()


class WithNan:
    _kind = "stateless"

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        out = _np().asarray(x, dtype=float).copy()
        out.flat[0] = math.nan
        return out


class Stateless:
    """Declared stateless: never fitted, its state is None everywhere."""

    _kind = "stateless"

    def fit(self, x, y=None):
        return {"fitted": "never"}

    def forward(self, x, state):
        return {"state_is_none": state is None, "x": x}


class Returns:
    # Private: a node's public attributes are its identity, written as JSON.
    def __init__(self, forward_value=None, fit_value=None):
        self._forward_value = forward_value
        self._fit_value = fit_value

    def fit(self, x, y=None):
        return self._fit_value if self._fit_value is not None else {}

    def forward(self, x, state):
        return self._forward_value


class RefusedState:
    def __init__(self, state):
        self._state = state

    def fit(self, x, y=None):
        return self._state

    def forward(self, x, state):
        return x


class Join:
    """Puts the columns of every predecessor side by side."""

    _kind = "stateless"

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        np = _np()
        parts = [np.asarray(v["data"]["values"]).reshape(v["data"]["shape"]) for _, v in sorted(x.items())]
        return np.hstack(parts)


class JoinedValues:
    """A join that returns the values it was handed of each predecessor, as
    they arrived."""

    _kind = "stateless"

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        return {k: v["data"]["values"] for k, v in x.items()}


class CallCount:
    """Each value out is how many forwards this instance has run: a stream
    shows any chunk run twice, skipped or out of its order."""

    _kind = "stateless"

    def __init__(self):
        self.calls = 0

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        self.calls += 1
        return [float(self.calls)] * len(x)


# ---- lossy and non-finite results (complex numbers, NaN in a dict) ----------


class AsComplex:
    """The input times (1 + 1j): a complex numpy array, flat or of rows."""

    _kind = "stateless"

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        return _np().asarray(x) * (1 + 1j)


class ComplexScalars:
    """A list of numpy complex64 scalars, each of which float() would take
    (keeping its real part, with only a warning)."""

    _kind = "stateless"

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        return list(_np().asarray(x, dtype=_np().complex64))


class MeanWithNan:
    """A dict state and output that hold NaN once the input does."""

    def fit(self, x, y=None):
        return {"mean": sum(x) / len(x), "n": [len(x)]}

    def forward(self, x, state):
        return {"seen": [v * state["n"][0] for v in x]}


class Reciprocals:
    """A dict out whose values are Infinity where the input is 0."""

    _kind = "stateless"

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        return {"inverse": [1.0 / v if v else math.inf for v in x]}


# ---- stream modes and failures ---------------------------------------------
# Kept apart from the filters above: each asks for a stream mode of its own,
# or fails on purpose.


class SortDown:
    """A barrier: rows (or values) sorted down by their first value, so it
    must be handed the whole input at once."""

    _stream_mode = "barrier"

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        return sorted(x, key=lambda r: r[0] if isinstance(r, list) else r, reverse=True)


class CenterAll:
    """A barrier: subtracts the column means of all the rows it is handed."""

    _stream_mode = "barrier"

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        a = _np().asarray(x, dtype=float)
        return a - a.mean(axis=0)


class RunningSum:
    """Evolving: its output for one chunk is its state for the next, so a
    stream sums on from where the chunk before ended."""

    _stream_mode = "evolving"

    def fit(self, x, y=None):
        return [0.0]

    def forward(self, x, state):
        total = state[-1]
        out = []
        for v in x:
            total += v
            out.append(total)
        return out


class Raises:
    """Raises in `method` ("fit" or "forward"): ValueError(words), an
    exception without a message (MemoryError()), or one of a type whose name
    UTF-8 cannot carry (OddlyNamed)."""

    def __init__(self, method, exc, words="boom"):
        self._method = method
        self._exc = exc
        self._words = words

    def _raise(self):
        if self._exc == "MemoryError":
            raise MemoryError()
        if self._exc == "OddlyNamed":
            odd = type("OddlyNamed", (ValueError,), {})
            odd.__qualname__ = "Odd\udcffName"
            raise odd(self._words)
        raise ValueError(self._words)

    def fit(self, x, y=None):
        if self._method == "fit":
            self._raise()
        return {}

    def forward(self, x, state):
        if self._method == "forward":
            self._raise()
        return x


# ---- what each chunk of a stream gives back ----------------------------------
# Filters whose output for a chunk is no tensor joinable with the next
# chunk's: a dict, JSON text, a kind or a row width that depends on the chunk.


class ChunkSummary:
    """A dict out: how many rows (or values) it was handed, and the first."""

    _kind = "stateless"

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        return {"n": len(x), "first": x[0] if x else None}


class JsonText:
    """A str of JSON text out: the input's length as a number, or as a
    string naming it."""

    _kind = "stateless"

    def __init__(self, as_number):
        self._as_number = as_number

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        return "%d" % len(x) if self._as_number else '"%d rows"' % len(x)


class KindByLength:
    """Two rows (or values) come back doubled, as numpy; any other number of
    them gives a dict: the chunks of one stream give outputs of two kinds."""

    _kind = "stateless"

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        if len(x) == 2:
            return _np().asarray(x, dtype=float) * 2.0
        return {"n": len(x)}


class WidthByLength:
    """Rows as wide as the input is long: chunks of other lengths give rows of
    other widths."""

    _kind = "stateless"

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        return [[float(len(x))] * len(x) for _ in x]


class SummaryAll:
    """A barrier with a dict out: the row count and the sum of every value."""

    _stream_mode = "barrier"

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        flat = [v for r in x for v in r] if x and isinstance(x[0], list) else list(x)
        return {"n": len(x), "total": sum(flat)}


class ShapeAll:
    """A barrier: the shape numpy gives the whole input it is handed."""

    _stream_mode = "barrier"

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        return {"shape": list(_np().asarray(x).shape)}


class FlatWhenTwo:
    """Stateless: two rows come back as a vector of their first values, any
    other number of rows as they came: rows of one value in, the chunks of one
    stream give a vector and rows of one value."""

    _kind = "stateless"

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        if len(x) == 2:
            return [r[0] for r in x]
        return x


class KeepAtLeast:
    """Stateless: keeps the rows (or values) whose first value is at least
    `low`, as lists or as a numpy array; a chunk may come out empty."""

    _kind = "stateless"

    def __init__(self, low, as_numpy=False):
        self.low = low
        self.as_numpy = as_numpy

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        if self.as_numpy:
            a = _np().asarray(x, dtype=float)
            return a[(a[:, 0] if a.ndim == 2 else a) >= self.low]
        return [r for r in x if (r[0] if isinstance(r, list) else r) >= self.low]


class Fixed:
    """Stateless: the same flat list whatever it is handed (a run hands it None)."""

    _kind = "stateless"

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        return [1.0, 2.0, 4.0]


class SumScale:
    """Scales by the sum its fit saw, kept as a list, or (`as_array`) in a dict
    holding a numpy array, which only a worker keeps (pickled). Records every
    state its forward is handed where it runs (for a local call: on the
    client's object)."""

    def __init__(self, as_array):
        self.as_array = as_array
        self._handed = []

    def fit(self, x, y=None):
        total = [float(sum(x))]
        return {"sum": _np().asarray(total) if self.as_array else total}

    def forward(self, x, state):
        self._handed.append(state)
        return [v * float(state["sum"][0]) for v in x]


# ---- what a filter is handed and keeps ----------------------------------------


class Seen:
    """Fitted on what it is handed: its state is its input and labels, its
    output that state beside its forward input. `tag` is its identity."""

    def __init__(self, tag):
        self.tag = tag

    def fit(self, x, y=None):
        return {"x": x, "y": y}

    def forward(self, x, state):
        return {"fitted": state, "x": x}


class StateOut:
    """Fitted to a given state; its output is that state as it is handed
    back. `tag` is its identity."""

    def __init__(self, tag, state):
        self.tag = tag
        self._state = state

    def fit(self, x, y=None):
        return self._state

    def forward(self, x, state):
        return state
