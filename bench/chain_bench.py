"""A chain of 50 trivial Python filters: one fit and 100 forwards on a
10-value input, through vorn, through a scikit-learn Pipeline of 50
equivalent transformers, and through a bare Python loop calling the same
filters (the limit). One run each; prints times and ratios.

Goal: vorn faster than the Pipeline and within 2x of the bare loop.
"""

import time

from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.pipeline import Pipeline

import vorn

N_FILTERS = 50
N_FORWARDS = 100
X = [float(i) for i in range(10)]


class Step:
    """Trivial trainable filter: an empty state, the input passed on."""

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        return x


class SkStep(TransformerMixin, BaseEstimator):
    def fit(self, X, y=None):
        self.fitted_ = True  # what scikit-learn's fitted check looks for
        return self

    def transform(self, X):
        return X


def run_vorn():
    g = vorn.Graph()
    prev = None
    for i in range(N_FILTERS):
        node = g.node(f"s{i}", Step())
        if prev is not None:
            g.edge(prev, node)
        prev = node
    start = time.perf_counter()
    g.fit(X)
    for _ in range(N_FORWARDS):
        out = g.forward(X)
    elapsed = time.perf_counter() - start
    assert out == X
    return elapsed


def run_sklearn():
    pipe = Pipeline([(f"s{i}", SkStep()) for i in range(N_FILTERS)])
    rows = [X]
    start = time.perf_counter()
    pipe.fit(rows)
    for _ in range(N_FORWARDS):
        out = pipe.transform(rows)
    elapsed = time.perf_counter() - start
    assert out == rows
    return elapsed


def run_loop():
    steps = [Step() for _ in range(N_FILTERS)]
    start = time.perf_counter()
    states = []
    x = X
    for s in steps:
        state = s.fit(x, None)
        states.append(state)
        x = s.forward(x, state)
    for _ in range(N_FORWARDS):
        x = X
        for s, state in zip(steps, states):
            x = s.forward(x, state)
    elapsed = time.perf_counter() - start
    assert x == X
    return elapsed


def main():
    t_vorn, t_sk, t_loop = run_vorn(), run_sklearn(), run_loop()
    print(f"chain of {N_FILTERS} filters, 1 fit + {N_FORWARDS} forwards on {len(X)} values")
    print(f"  vorn                {t_vorn * 1e3:9.2f} ms")
    print(f"  sklearn Pipeline    {t_sk * 1e3:9.2f} ms")
    print(f"  bare Python loop    {t_loop * 1e3:9.2f} ms")
    print(f"  vorn / Pipeline     {t_vorn / t_sk:9.2f}x   (goal < 1)")
    print(f"  vorn / bare loop    {t_vorn / t_loop:9.2f}x   (goal <= 2)")


if __name__ == "__main__":
    main()
