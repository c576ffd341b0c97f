"""Filters whose pickles are megabytes, for the pickled state tests. node()
pickles this module by value, so a worker's child runs them (and unpickles
their fitted models) without importing anything of the tests."""

import hashlib
import os


class Model:
    """A fitted model: a mean, and `size` random bytes standing for what a
    real model holds (trees, weights), with their digest to check them by."""

    def __init__(self, mean, size):
        self.mean = mean
        self.blob = os.urandom(size)
        self.digest = hashlib.sha256(self.blob).hexdigest()


class FitsALargeModel:
    """Trainable: its state is a Model whose pickle is some `size` bytes;
    its forward subtracts the mean once it has checked every byte."""

    def __init__(self, size):
        self.size = size

    def fit(self, x, y):
        return Model(sum(x) / len(x), self.size)

    def forward(self, x, state):
        if hashlib.sha256(state.blob).hexdigest() != state.digest:
            raise ValueError("the model's bytes changed on the way")
        return [v - state.mean for v in x]


class HoldsALargeAttribute:
    """Stateless: holds `size` random bytes in a private attribute (its
    pickle is that large); its forward doubles once it has checked them."""

    _kind = "stateless"

    def __init__(self, size):
        self._blob = os.urandom(size)
        self._digest = hashlib.sha256(self._blob).hexdigest()

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        if hashlib.sha256(self._blob).hexdigest() != self._digest:
            raise ValueError("the filter's bytes changed on the way")
        return [2 * v for v in x]
