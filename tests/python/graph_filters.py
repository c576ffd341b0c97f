"""Small Python filters shared by the graph tests. Kept in a module of their
own so that node() can capture a real module source for them."""

# A marker the source-capture tests look for in the captured text.
SOURCE_MARKER = "graph-filters-source-marker"


class Identity:
    """Stateless: returns its input unchanged."""

    _kind = "stateless"

    def fit(self, x, y):
        raise AssertionError("a stateless filter is never fitted")

    def forward(self, x, state):
        return x


class Counting:
    """Trainable: its state is the mean of a flat input; counts every call."""

    def __init__(self, offset=0.0):
        self.offset = offset
        self._fits = []
        self._forwards = []

    def fit(self, x, y):
        self._fits.append((x, y))
        return {"mean": sum(x) / len(x) if x else 0.0}

    def forward(self, x, state):
        self._forwards.append((x, state))
        return [v - state["mean"] + self.offset for v in x]


class AddOne:
    _kind = "stateless"

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return [v + 1 for v in x]


class Scale:
    _kind = "stateless"

    def __init__(self, factor):
        self.factor = factor

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return [v * self.factor for v in x]


class Recorder:
    """Stateless: records the input and state it receives, returns a fixed value."""

    _kind = "stateless"

    def __init__(self, output=None):
        self.output = [1.0] if output is None else output
        self._seen = []

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        self._seen.append((x, state))
        return self.output


class Returns:
    """Stateless: forward returns a fixed Python object (given privately, so any object will do)."""

    _kind = "stateless"

    def __init__(self, value):
        self._value = value

    def fit(self, x, y):
        return None

    def forward(self, x, state):
        return self._value
