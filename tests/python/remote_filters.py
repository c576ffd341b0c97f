"""Filters for the remote tests. node() pickles this module by value, so a
worker's child runs them without importing anything of the tests."""

import time


class Mean:
    """Trainable: its state is the mean of a flat input."""

    def fit(self, x, y):
        return {"mean": sum(x) / len(x)}

    def forward(self, x, state):
        return [v - state["mean"] for v in x]


class Scale:
    _kind = "stateless"

    def __init__(self, factor):
        self.factor = factor

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        return [v * self.factor for v in x]


class Merge:
    """Sums the tensor outputs of its predecessors (a dict keyed by id);
    predecessors are told apart by weighting each by its position."""

    _kind = "stateless"

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        rows = [x[k]["data"]["values"] for k in sorted(x)]
        return [sum((i + 1) * v for i, v in enumerate(vs)) for vs in zip(*rows)]


class SlowFit:
    def fit(self, x, y):
        time.sleep(1.5)
        return {"done": True}

    def forward(self, x, state):
        return x


class Broken:
    def fit(self, x, y):
        raise ValueError("broken on purpose")

    def forward(self, x, state):
        return x


class BrokenOnLarge:
    """Fails on any value above 100."""

    _kind = "stateless"

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        if any(v > 100 for v in x):
            raise ValueError("forward broken on purpose")
        return x


class Hang:
    """Writes its process id to `mark`, then never returns; in the process
    that made it (a client fitting it locally) it returns its input."""

    def __init__(self, mark):
        import os

        self.mark = mark
        self.home = os.getpid()

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        import os

        if os.getpid() == self.home:
            return x
        with open(self.mark, "w") as f:
            f.write(str(os.getpid()))
        while True:
            time.sleep(1)
