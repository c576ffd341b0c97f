"""Filters for the remote tests. node() pickles this module by value, so a
worker's child runs them without importing anything of the tests."""

import time

from processes import HANG_DEADLINE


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


class ScaleRows:
    """Scales whatever it is given (rows of a 2-D input too), as an array.
    numpy is imported inside forward: a module that imports it would name
    it as a requirement."""

    _kind = "stateless"

    def __init__(self, factor):
        self.factor = factor

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        import numpy

        return numpy.asarray(x, dtype=float) * self.factor


class CountRows:
    """Stateless: how many rows (or values) it was handed; a barrier with
    `barrier=True`, so that it is handed every chunk joined."""

    _kind = "stateless"

    def __init__(self, barrier=False):
        if barrier:
            self._stream_mode = "barrier"

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        return {"n": len(x)}


class Merge:
    """Sums the tensor outputs of its predecessors (a dict keyed by id);
    predecessors are told apart by weighting each by its position."""

    _kind = "stateless"

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        rows = [x[k]["data"]["values"] for k in sorted(x)]
        return [sum((i + 1) * v for i, v in enumerate(vs)) for vs in zip(*rows)]


class Recorder:
    """Returns its input, and appends to the file `log` the process id it ran
    in and how many values it was given: where, and on what, it ran."""

    _kind = "stateless"

    def __init__(self, log):
        self.log = log

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        import os

        with open(self.log, "a") as f:
            f.write(f"{os.getpid()} {len(x)}\n")
        return x


class HeldFit:
    """Fits once the file `release` exists (or a minute has passed): a fit
    that lasts as long as its test needs, however slow the machine."""

    def __init__(self, release):
        self.release = release

    def fit(self, x, y):
        import os

        deadline = time.monotonic() + HANG_DEADLINE
        while not os.path.exists(self.release) and time.monotonic() < deadline:
            time.sleep(0.01)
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
    that made it (a client fitting it locally) it returns its input. With
    `sleeper`, it first starts a `sleep 600` of its own and writes that
    process's id after its own."""

    def __init__(self, mark, sleeper=False):
        import os

        self.mark = mark
        self.home = os.getpid()
        self.sleeper = sleeper

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        import os
        import subprocess

        if os.getpid() == self.home:
            return x
        text = str(os.getpid())
        if getattr(self, "sleeper", False):
            text += " %d" % subprocess.Popen(["sleep", "600"]).pid
        with open(self.mark + ".part", "w") as f:
            f.write(text)
        os.replace(self.mark + ".part", self.mark)
        while True:
            time.sleep(1)


class Sleeper:
    """Starts a `sleep 600` in each forward and returns its process id."""

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        import subprocess

        return [float(subprocess.Popen(["sleep", "600"]).pid)]
