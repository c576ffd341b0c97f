"""Pure-Python filters the remote benchmarks share. This module imports
nothing outside the standard library, so a plan holding its filters names no
requirement and the worker runs them in its own interpreter, without
preparing an environment; filters whose module imports numpy are in
offline_filters.py."""


class Identity:
    _kind = "stateless"

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        return x


class PyCenter:
    """A fitted pure-Python filter: subtracts the mean it was fitted on."""

    def fit(self, x, y=None):
        return {"m": sum(x) / len(x)}

    def forward(self, x, state):
        m = state["m"]
        return [v - m for v in x]


class BigState:
    """A filter whose fitted state is `size` bytes: a list of floats, held as
    a tensor (Python bytes would be a tensor too, of eight bytes an item)."""

    def __init__(self, size):
        self.size = size

    def fit(self, x, y=None):
        return [0.5] * (self.size // 8)

    def forward(self, x, state):
        return x


class RowCount:
    """The number of rows of its input, as a one-value list."""

    _kind = "stateless"

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        return [float(len(x))]


class Sleep:
    """Returns its input after sleeping `seconds`."""

    _kind = "stateless"

    def __init__(self, seconds):
        self.seconds = seconds

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        import time

        time.sleep(self.seconds)
        return x


class SleepRowCount:
    """Sleeps `seconds`, then answers its input's row count (a long plan that
    sends nothing large back); fitting on one row does not sleep."""

    _kind = "stateless"

    def __init__(self, seconds):
        self.seconds = seconds

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        import time

        if len(x) > 1:
            time.sleep(self.seconds)
        return [float(len(x))]


class Count:
    """Counts the values of its input."""

    _kind = "stateless"

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        return {"n": len(x)}


class KeepRows:
    """Keeps the rows whose first value is at least `low` (values, for a
    flat input): a chunk whose rows are all below comes back empty."""

    _kind = "stateless"

    def __init__(self, low):
        self.low = low

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        low = self.low
        return [r for r in x if r[0] >= low]
