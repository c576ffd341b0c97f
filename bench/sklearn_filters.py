"""The README's scikit-learn pipeline (Standardize -> Ridge), in a module of
its own so that a worker is asked for numpy and scikit-learn as its
requirements, as a user's module would (remote_sklearn_bench.py)."""

import numpy as np
from sklearn.linear_model import Ridge
from sklearn.preprocessing import StandardScaler


class Standardize:
    def fit(self, x, y=None):
        s = StandardScaler().fit(np.asarray(x))
        return {"mean": s.mean_.tolist(), "scale": s.scale_.tolist()}

    def forward(self, x, state):
        return (np.asarray(x) - state["mean"]) / state["scale"]


class RidgeRegression:
    def __init__(self, alpha=1.0):
        self.alpha = alpha  # public: part of the node's identity

    def fit(self, x, y):
        model = Ridge(alpha=self.alpha).fit(np.asarray(x), np.asarray(y))
        return {"coef": model.coef_.tolist(), "intercept": float(model.intercept_)}

    def forward(self, x, state):
        return np.asarray(x) @ np.asarray(state["coef"]) + state["intercept"]
