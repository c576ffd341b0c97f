"""Large lists handed from one filter call to the next instead of converted
again: only when nothing else can see them, so that every filter still gets
lists of its own, exactly as a fresh conversion would give them."""

import numpy as np
import pytest

from vorn import Graph

ROWS, COLS = 64, 32


def matrix(rows=ROWS):
    return [[float(r * COLS + c) for c in range(COLS)] for r in range(rows)]


KEEPS = {"none": lambda m: None, "all": lambda m: m, "row": lambda m: m[3]}
SHAPES = {
    "lists": lambda m: m,
    "tuple": lambda m: tuple(m),
    "tuple-rows": lambda m: [tuple(r) for r in m],
    "ints": lambda m: [[int(v) for v in r] for r in m],
    "ndarray": lambda m: np.asarray(m),
}


class Source:
    """Returns a fresh matrix in the form `shape` names, keeping what `keep` names of it."""

    _kind = "stateless"

    def __init__(self, keep="none", shape="lists"):
        self.keep = keep
        self.shape = shape
        self.kept = None
        self.first = None

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        out = matrix()
        self.first = out[0][0]  # a float: keeping it hides nothing
        self.kept = KEEPS[self.keep](out)
        return SHAPES[self.shape](out)


class Spoiler:
    """Notes what it was handed, then changes it in place."""

    _kind = "stateless"

    def __init__(self):
        self.seen = None
        self.first = None

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        self.first = x[0][0]
        self.seen = [list(r) for r in x]
        x[0][0] = -1.0
        x[1].reverse()
        x.append([0.0] * COLS)
        return x


def chain(*filters):
    g = Graph()
    ids = [g.node(f) for f in filters]
    for a, b in zip(ids, ids[1:]):
        g.edge(a, b)
    return g


def test_a_filters_own_lists_go_to_the_next_filter_when_no_one_else_holds_them():
    src, spoiler = Source(), Spoiler()
    g = chain(src, spoiler)
    g.fit([[1.0]])
    out = g.forward([[1.0]])
    assert spoiler.first is src.first  # the very lists, not a conversion
    assert spoiler.seen == matrix()
    assert len(out) == ROWS + 1 and out[0][0] == -1.0


@pytest.mark.parametrize(
    "keep, shape",
    [("all", "lists"), ("row", "lists"), ("none", "tuple"), ("none", "tuple-rows"), ("none", "ints"),
     ("none", "ndarray")],
)
def test_lists_that_others_hold_or_that_differ_from_a_conversion_are_converted(keep, shape):
    src, spoiler = Source(keep, shape), Spoiler()
    g = chain(src, spoiler)
    g.fit([[1.0]])
    g.forward([[1.0]])
    assert spoiler.first is not src.first
    assert spoiler.seen == matrix()
    assert all(type(v) is float for r in spoiler.seen for v in r)
    if keep != "none":
        assert src.kept == KEEPS[keep](matrix())  # untouched by the next filter's changes


def test_a_chain_fitted_and_run_twice_sees_the_same_values_every_time():
    src, spoiler, last = Source(), Spoiler(), Spoiler()
    g = chain(src, spoiler, last)
    g.fit([[1.0]])
    expected = matrix()
    expected[0][0] = -1.0
    expected[1].reverse()
    expected.append([0.0] * COLS)
    for _ in range(2):
        out = g.forward([[1.0]])
        assert spoiler.seen == matrix()
        assert last.seen == expected
        out[0][0] = 123.0  # the caller's own lists
    assert g.forward([[1.0]])[0][0] == -1.0


class Branch:
    """A parallel branch: notes its input, changes it, and keeps it or not."""

    _kind = "stateless"

    def __init__(self, keep):
        self.keep = keep
        self.seen = None
        self.kept = None

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        self.seen = [list(r) for r in x]
        if self.keep:
            self.kept = x
        else:
            x[0][0] = -1.0
            x.pop()
        return [float(len(x))]


def test_parallel_branches_over_one_input_each_see_it_unchanged():
    # Large enough that the branches are admitted to their calls one by one
    # and hand back the lists they did not change.
    branches = [Branch(keep=i % 2 == 0) for i in range(8)]
    g = Graph()
    for b in branches:
        g.node(b)
    g.fit([[1.0]])
    x = matrix(rows=2100)
    for _ in range(2):
        g.forward(x)
        for b in branches:
            assert b.seen == x
        for b in branches[::2]:
            assert b.kept == x


def test_a_large_output_returned_to_the_caller_is_the_callers_own():
    src = Source(keep="all")
    g = chain(src)
    g.fit([[1.0]])
    out = g.forward([[1.0]])
    out[0][0] = 99.0
    assert src.kept == matrix()
    ran = g.run()
    (value,) = ran.values()
    assert value == matrix()
