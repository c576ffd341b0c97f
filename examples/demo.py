"""vorn in one page: a small numeric pipeline of Python filters.

    standardize ──► least_squares     (trainable: fitted with numpy)
         └────────► column_stats      (stateless: a parallel branch)

The graph is compiled (diagnostics and plan printed), rendered as Mermaid,
fitted and run forward on new rows while an on_event callback watches, and
then a short random study searches the ridge penalty of the fit.
"""

import queue
import random

import numpy as np

import vorn


class Standardize:
    """Learns each column's mean and spread; forward centres and scales."""

    def fit(self, x, y):
        a = np.asarray(x, dtype=float)
        std = a.std(axis=0)
        std[std == 0.0] = 1.0
        return {"mean": a.mean(axis=0).tolist(), "std": std.tolist()}

    def forward(self, x, state):
        a = np.asarray(x, dtype=float)
        return ((a - np.asarray(state["mean"])) / np.asarray(state["std"])).tolist()


class LeastSquares:
    """Ridge-regularised linear least squares with an intercept."""

    def __init__(self, penalty=0.0):
        self.penalty = penalty  # public: part of the node's configuration hash

    def fit(self, x, y):
        a = np.asarray(x, dtype=float)
        design = np.hstack([a, np.ones((a.shape[0], 1))])
        ridge = self.penalty * np.eye(design.shape[1])
        ridge[-1, -1] = 0.0  # the intercept is not penalised
        weights = np.linalg.solve(design.T @ design + ridge, design.T @ np.asarray(y, dtype=float))
        return {"weights": weights.tolist()}

    def forward(self, x, state):
        a = np.asarray(x, dtype=float)
        w = np.asarray(state["weights"])
        return (a @ w[:-1] + w[-1]).tolist()


class ColumnStats:
    """Stateless: the per-column minimum and maximum of what it sees."""

    _kind = "stateless"

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        a = np.asarray(x, dtype=float)
        return {"min": a.min(axis=0).round(3).tolist(), "max": a.max(axis=0).round(3).tolist()}


def make_data(n, rng):
    """Rows of three features on very different scales; y is linear in them plus noise."""
    x = [[rng.uniform(0, 1), rng.uniform(100, 200), rng.uniform(-5, 5)] for _ in range(n)]
    y = [3.0 * a - 0.02 * b + 0.5 * c + 7.0 + rng.gauss(0, 0.05) for a, b, c in x]
    return x, y


def build_graph(penalty=0.0):
    g = vorn.Graph()
    scaler = g.node("standardize", Standardize())
    model = g.node("least_squares", LeastSquares(penalty))
    stats = g.node(ColumnStats())  # auto-named from the class: column_stats
    g.edge(scaler, model)
    g.edge(scaler, stats)
    return g


def section(title):
    print(f"\n== {title} " + "=" * max(0, 60 - len(title)))


def drain(events, nodes, timeout=5.0):
    """Events arrive on the callback's own thread: take them until every node has finished."""
    got, finished = [], 0
    while finished < nodes:
        try:
            event = events.get(timeout=timeout)
        except queue.Empty:
            break
        got.append(event)
        finished += event["event_type"] in ("NodeCompleted", "NodeFailed")
    return got


def show(events):
    for e in events:
        detail = e.get("kind") or e.get("output_summary") or e.get("error") or ""
        print(f"  {e['event_type']:<14} {e['node_id']:<14} {detail}")


def main():
    rng = random.Random(7)
    x_train, y_train = make_data(200, rng)
    x_test, y_test = make_data(5, rng)

    g = build_graph()
    section("graph")
    print(g.to_text())
    print(repr(g))

    section("compile diagnostics")
    info = g.compile()
    for key in ("total_nodes", "cached_nodes", "parallel_branches"):
        print(f"{key}: {info[key]}")
    for line in info["diagnostics"] or ["(no diagnostics)"]:
        print(line)
    print(info["plan_text"])

    section("mermaid")
    print(g.to_mermaid())

    events = queue.Queue()
    g.on_event(events.put)

    section("fit (events via on_event)")
    g.fit(x_train, y_train)
    show(drain(events, len(g)))

    section("forward on new rows")
    predictions = g.forward(x_test)
    show(drain(events, len(g)))
    for p, y in zip(predictions, y_test):
        print(f"predicted {p:8.3f}   actual {y:8.3f}")

    section("random study over the ridge penalty")
    x_fit, y_fit = x_train[:150], y_train[:150]
    x_val, y_val = x_train[150:], y_train[150:]

    def trial(params):
        trial_graph = build_graph(params["penalty"])
        trial_graph.fit(x_fit, y_fit)
        predicted = trial_graph.forward(x_val)
        mse = sum((p - y) ** 2 for p, y in zip(predicted, y_val)) / len(y_val)
        return {"mse": mse}

    study = vorn.Study(
        "ridge",
        [{"type": "float", "name": "penalty", "low": 1e-4, "high": 1e3, "scale": "log"}],
        "random",
        12,
        [("mse", "minimize")],
        seed=7,
    )
    study.run(trial)
    best = study.best_trial
    print(f"trials: {study.n_trials}, progress: {study.progress:.2f}")
    print(f"best: {best['id']} penalty={best['params']['penalty']:.5f} mse={best['metrics']['mse']:.5f}")


if __name__ == "__main__":
    main()
