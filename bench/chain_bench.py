"""A chain of 50 trivial Python filters: one fit and 100 forwards on a
10-value input, through vorn, through a scikit-learn Pipeline of 50
equivalent transformers, and through a bare Python loop calling the same
filters (the limit). Each is timed REPEATS times (fresh graph, pipeline and
filters every time) and the best time counts, so that a busy machine's stalls
do not decide the ratio; prints times and ratios.

Goal: vorn at most 0.25x the Pipeline and at most 20x the bare loop.
"""

import gc
import os
import time

from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.pipeline import Pipeline

import vorn

N_FILTERS = 50
N_FORWARDS = 100
REPEATS = 7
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


def clocks():
    return time.perf_counter(), time.process_time()


def since(start):
    """Wall time and processor time (all threads) since `start`."""
    wall, cpu = clocks()
    return wall - start[0], cpu - start[1]


def run_vorn():
    g = vorn.Graph()
    prev = None
    for i in range(N_FILTERS):
        node = g.node(f"s{i}", Step())
        if prev is not None:
            g.edge(prev, node)
        prev = node
    gc.collect()  # what building the graph left behind is not the timed work
    start = clocks()
    g.fit(X)
    for _ in range(N_FORWARDS):
        out = g.forward(X)
    elapsed = since(start)
    assert out == X
    return elapsed


def run_sklearn():
    pipe = Pipeline([(f"s{i}", SkStep()) for i in range(N_FILTERS)])
    rows = [X]
    gc.collect()  # what building the graph left behind is not the timed work
    start = clocks()
    pipe.fit(rows)
    for _ in range(N_FORWARDS):
        out = pipe.transform(rows)
    elapsed = since(start)
    assert out == rows
    return elapsed


def run_loop():
    steps = [Step() for _ in range(N_FILTERS)]
    gc.collect()  # what building the graph left behind is not the timed work
    start = clocks()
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
    elapsed = since(start)
    assert x == X
    return elapsed


def main():
    runs = {name: [fn() for _ in range(REPEATS)] for name, fn in
            (("vorn", run_vorn), ("Pipeline", run_sklearn), ("loop", run_loop))}
    print(f"chain of {N_FILTERS} filters, 1 fit + {N_FORWARDS} forwards on {len(X)} values, best of {REPEATS}, "
          f"load average {os.getloadavg()[0]:.1f}")
    # Processor time is what a loaded machine distorts least: preemption
    # stretches the wall time of longer runs more.
    for label, k in (("wall", 0), ("processor", 1)):
        t = {name: min(r[k] for r in rs) for name, rs in runs.items()}
        print(f"  {label} time: vorn {t['vorn'] * 1e3:.2f} ms, sklearn Pipeline {t['Pipeline'] * 1e3:.2f} ms, "
              f"bare Python loop {t['loop'] * 1e3:.2f} ms")
        print(f"    vorn / Pipeline  {t['vorn'] / t['Pipeline']:7.2f}x   (goal <= 0.25)")
        print(f"    vorn / bare loop {t['vorn'] / t['loop']:7.2f}x   (goal <= 20)")


if __name__ == "__main__":
    main()
