"""Real data through vorn: scikit-learn's StandardScaler then Ridge as two vorn
filters on a 100,000 x 50 numpy array (fit, then forward), against
scikit-learn's Pipeline of the same two estimators on the same array.

vorn's own share is its total time minus the time spent inside the filters'
fit and forward methods (which include the filters' own numpy conversions of
the lists they receive), as a part of the total.

Goals: vorn's own share at most 50% of the fit and 45% of the forward.
Run: .venv/bin/python bench/real_data_bench.py [rows] [repeats]
"""

import os
import sys
import time

import numpy as np
from sklearn.linear_model import Ridge
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

import vorn

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
REPEATS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
COLS = 50

inside = {"t": 0.0}


def timed(method):
    def wrapper(self, *args):
        start = time.perf_counter()
        try:
            return method(self, *args)
        finally:
            inside["t"] += time.perf_counter() - start

    return wrapper


class Scaler:
    @timed
    def fit(self, x, y):
        s = StandardScaler().fit(np.asarray(x))
        return {"mean": s.mean_.tolist(), "scale": s.scale_.tolist()}

    @timed
    def forward(self, x, state):
        return ((np.asarray(x) - np.asarray(state["mean"])) / np.asarray(state["scale"])).tolist()


class RidgeFilter:
    def __init__(self, alpha=1.0):
        self.alpha = alpha

    @timed
    def fit(self, x, y):
        r = Ridge(alpha=self.alpha).fit(np.asarray(x), np.asarray(y))
        return {"coef": r.coef_.tolist(), "intercept": float(r.intercept_)}

    @timed
    def forward(self, x, state):
        return (np.asarray(x) @ np.asarray(state["coef"]) + state["intercept"]).tolist()


def best_of(fn):
    """Best wall time and the filter time of that run."""
    best = None
    for _ in range(REPEATS):
        inside["t"] = 0.0
        start = time.perf_counter()
        fn()
        total = time.perf_counter() - start
        if best is None or total < best[0]:
            best = (total, inside["t"])
    return best


def main():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(ROWS, COLS))
    y = X @ rng.normal(size=COLS) + rng.normal(scale=0.1, size=ROWS)

    def vorn_fit():
        # A fresh graph each time: a second fit on the same graph would take
        # its states from the cache.
        g = vorn.Graph()
        g.node("scale", Scaler())
        g.node("ridge", RidgeFilter())
        g.edge("scale", "ridge")
        g.fit(X, y.tolist())
        return g

    g = vorn_fit()
    fit_total, fit_inside = best_of(vorn_fit)
    out = None

    def vorn_forward():
        nonlocal out
        out = g.forward(X)

    fwd_total, fwd_inside = best_of(vorn_forward)

    pipe = Pipeline([("scale", StandardScaler()), ("ridge", Ridge(alpha=1.0))])
    sk_fit, _ = best_of(lambda: pipe.fit(X, y))
    expected = None

    def sk_forward():
        nonlocal expected
        expected = pipe.predict(X)

    sk_fwd, _ = best_of(sk_forward)
    assert np.allclose(np.asarray(out), expected, atol=1e-8), "vorn and the Pipeline disagree"

    load = os.getloadavg()[0]
    print(f"{ROWS} x {COLS}, best of {REPEATS}, load average {load:.1f}")
    for name, total, filt, peer in (("fit", fit_total, fit_inside, sk_fit), ("forward", fwd_total, fwd_inside, sk_fwd)):
        own = total - filt
        print(
            f"{name:8s} vorn {total * 1e3:8.1f} ms  inside filters {filt * 1e3:8.1f} ms  "
            f"vorn's own {own * 1e3:8.1f} ms = {own / total:5.1%} of total   "
            f"Pipeline {peer * 1e3:7.1f} ms (vorn {total / peer:5.1f}x)"
        )


if __name__ == "__main__":
    main()
