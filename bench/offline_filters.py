"""A filter whose module imports numpy, so that a worker is asked to prepare
an environment with numpy pinned to this interpreter's version before it runs
the filter (remote_forward_bench.py, offline part)."""

import numpy as np


class Center:
    def fit(self, x, y=None):
        return {"m": float(np.asarray(x).mean())}

    def forward(self, x, state):
        return (np.asarray(x) - state["m"]).tolist()
