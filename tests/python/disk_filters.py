"""Filters for the tests of the worker's disk bound. node() pickles this
module by value, so a worker's child runs them without importing anything
of the tests."""

from processes import HANG_DEADLINE


class ColumnSums:
    """The sums of the two columns of a 2-D input: a small answer to a large input."""

    _kind = "stateless"

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        return [sum(row[0] for row in x), sum(row[1] for row in x)]


class Large:
    """An output too large to travel inline: `n` floats, whatever the input."""

    _kind = "stateless"

    def __init__(self, n):
        self.n = n

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        return [i / 7.0 for i in range(self.n)]


class TempWriter:
    """Writes `n` bytes to a temporary file of its own (in the worker's
    TMPDIR), as a filter that spills to disk does; answers the count."""

    _kind = "stateless"

    def __init__(self, n):
        self.n = n

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        import tempfile

        with tempfile.NamedTemporaryFile() as f:
            f.write(b"x" * self.n)
            f.flush()
        return [float(self.n)]


class Gated:
    """The sums of the two columns, like ColumnSums; on an input of more
    than a thousand rows it first writes the file `started` and then waits
    (two minutes at most) for the file `gate`, so that a test holds its
    plan running for as long as it needs."""

    _kind = "stateless"

    def __init__(self, started, gate):
        self.started = started
        self.gate = gate

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        import os
        import time

        if len(x) > 1000:
            with open(self.started, "w"):
                pass
            deadline = time.monotonic() + HANG_DEADLINE
            while not os.path.exists(self.gate) and time.monotonic() < deadline:
                time.sleep(0.05)
        return [sum(row[0] for row in x), sum(row[1] for row in x)]
