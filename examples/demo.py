"""vorn in one page: a small numeric pipeline of Python filters.

    standardize ──► least_squares     (trainable: fitted with numpy)
         └────────► column_stats      (stateless: a parallel branch)

The graph is compiled (diagnostics and plan printed), rendered as Mermaid,
fitted and run forward on new rows while an on_event callback watches, and
then a short random study searches the ridge penalty of the fit. Last, a
worker is started on a free local port: the same pipeline is fitted and run
through it, a large input is streamed to it in chunks, the results are checked
against the local ones, and the worker is shut down.
"""

import os
import queue
import random
import re
import secrets
import subprocess
import sys
import threading
import time
import urllib.request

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

    remote_section()


def start_worker(token):
    """A worker in a child process, on a port of the system's choice, which
    its first start-up line names; returns the process and that port. It
    starts "python3" from its PATH for the filters' children, so this
    interpreter's directory goes first."""
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    code = f"import vorn; vorn.Worker(port=0, token={token!r}, worker_id='demo-worker').serve()"
    proc = subprocess.Popen([sys.executable, "-c", code], env=env, stderr=subprocess.PIPE)
    ports = queue.Queue()

    def relay():
        # Its standard error goes on to ours, line by line.
        for raw in proc.stderr:
            line = raw.decode(errors="replace")
            sys.stderr.write(line)
            sys.stderr.flush()
            found = re.fullmatch(r"Vorn worker '.*' starting on port (\d+)\n?", line)
            if found:
                ports.put(int(found.group(1)))

    threading.Thread(target=relay, daemon=True).start()
    try:
        port = ports.get(timeout=30)
    except queue.Empty:
        port = None
    deadline = time.monotonic() + 30
    while port is not None and time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=1) as answer:
                if answer.read() == b"ok":
                    return proc, port
        except OSError:
            time.sleep(0.1)
        if proc.poll() is not None:
            break
    proc.kill()
    proc.wait(timeout=10)
    raise RuntimeError("the demo worker did not start (its standard error is above)")


def close_to(a, b, tol=1e-9):
    return np.allclose(np.asarray(a, dtype=float), np.asarray(b, dtype=float), rtol=tol, atol=tol)


# On a worker a filter receives a tensor as the flat list of its values, so the
# pipeline sent there works on one series of numbers.
class Center:
    """Learns the mean; forward subtracts it."""

    def fit(self, x, y):
        return {"mean": float(np.mean(x))}

    def forward(self, x, state):
        return (np.asarray(x, dtype=float) - state["mean"]).tolist()


class Scale:
    """Learns the spread; forward divides by it."""

    def fit(self, x, y):
        return {"std": float(np.std(x)) or 1.0}

    def forward(self, x, state):
        return (np.asarray(x, dtype=float) / state["std"]).tolist()


class Extremes:
    """Stateless: the smallest and largest value it sees."""

    _kind = "stateless"

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        return {"min": float(np.min(x)), "max": float(np.max(x))}


def series_graph(with_branch):
    g = vorn.Graph()
    center = g.node("center", Center())
    g.edge(center, g.node("scale", Scale()))
    if with_branch:
        g.edge(center, g.node("extremes", Extremes()))
    return g


def remote_section():
    section("through a worker")
    rng = np.random.default_rng(3)
    train = (rng.normal(10.0, 4.0, 5_000)).tolist()
    test = (rng.normal(10.0, 4.0, 8)).tolist()

    local = series_graph(with_branch=True)
    local.fit(train)
    local_out = local.forward(test)

    token = secrets.token_hex(16)
    proc, port = start_worker(token)
    try:
        g = series_graph(with_branch=True)  # a fan-out: each node fed as locally
        g.add_worker(f"ws://127.0.0.1:{port}", token=token)
        print("workers:", [w["address"] for w in g.workers()])
        g.fit(train)
        remote_out = g.forward(test)
        print(f"remote fit + forward of a fan-out equals local: {close_to(remote_out, local_out)}")

        chain = series_graph(with_branch=False)
        chain.add_worker(f"ws://127.0.0.1:{port}", token=token)
        chain.fit(train)
        big = rng.normal(10.0, 4.0, 1_000_000).tolist()
        whole = chain.forward(big)
        started = time.perf_counter()
        streamed = chain.forward(big, stream=True, chunk_size=50_000)
        elapsed = time.perf_counter() - started
        same = close_to(streamed, whole)
        print(f"streamed 1,000,000 values in chunks of 50,000 ({elapsed:.2f} s): equals the whole forward: {same}")
        if not (close_to(remote_out, local_out) and same):
            raise SystemExit("remote results differ from local ones")
        g.shutdown_workers(reason="demo finished")
        code = proc.wait(timeout=30)
        print(f"worker shut down (exit status {code})")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)


if __name__ == "__main__":
    main()
