"""Filters whose plans carry large pickled bytes (pickled_state_bench.py):
one whose fitted state is a Python object (so a worker pickles it and every
later plan carries the pickle), one that holds its bytes in a private
attribute (so the pickled filter itself is large). Both answer a forward
with their bytes' length and checksum, so a forward that ran on other bytes
is seen. This module imports only the standard library: a plan holding its
filters names no requirement, and the worker runs them in its own
interpreter."""

import random
import zlib


def seeded_bytes(size, seed):
    """`size` bytes that a client and a worker's child both make from `seed`."""
    return random.Random(seed).randbytes(size)


def fingerprint(data, x):
    """What both filters' forward returns: the bytes' length and checksum, and
    the input's sum (floats, as every value comes back)."""
    return [float(len(data)), float(zlib.crc32(data)), float(sum(x))]


class Blob:
    """A fitted model as a worker sees one: a Python object that no value
    form holds, so it is pickled; its pickle is its bytes and a few dozen
    more."""

    def __init__(self, data):
        self.data = data


class BlobModel:
    """`fit` returns a Blob of `size` bytes."""

    def __init__(self, size, seed=1):
        self.size = size
        self.seed = seed

    def fit(self, x, y=None):
        return Blob(seeded_bytes(self.size, self.seed))

    def forward(self, x, state):
        return fingerprint(state.data, x)


class HeldBlob:
    """Holds `size` bytes in a private attribute, as a filter holding a model
    object does: they travel inside its pickled filter."""

    def __init__(self, size, seed=1):
        self.size = size
        self.seed = seed
        self._blob = seeded_bytes(size, seed)

    def fit(self, x, y=None):
        return {}

    def forward(self, x, state):
        return fingerprint(self._blob, x)
