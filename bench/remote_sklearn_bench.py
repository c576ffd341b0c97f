"""The README's scikit-learn pipeline (Standardize -> Ridge, fitted on
sklearn's load_diabetes) through a worker, whose children for these
requirements are forked from a template that has imported the libraries
(all ratios from one run; the load average beside each figure):

1. Remote forward of 10 rows, median of 20 calls after the first. Goals:
   <= 10x a Ray actor holding the same fitted graph, and <= 0.05x the time to
   start an interpreter that imports numpy and scikit-learn.
2. The second of two back-to-back forwards after the worker has been idle
   (what a client calling again right away meets), and a forward and a fit
   each after an idle pause (the spares ready), for information: the calls
   of 1 and 3 follow each other faster than a spare imports.
3. Remote fit of the same pipeline with another penalty each time (what a
   study does), median of 10 after the first. Goal: <= 0.1x that start.
4. A 10-trial, 5-fold study of the Ridge penalty through the worker. Goal:
   <= 10x the same study run locally. Both are warm: the local study is run
   once untimed first (its first run imports and warms what the timed one
   uses, as the remote one runs after the plans above).
5. 30 pure-Python remote forwards (no requirements) on the worker that has
   just served those scikit-learn plans, median. Goal: <= 2x the same on a
   fresh worker: a plan never waits for another plan's imports.

The worker runs without index access (as remote_forward_bench.py's numpy
part): its environment for numpy and scikit-learn fails once, is remembered,
and the plain interpreter (this one's, which has both) runs the filters.
Ray comes from requirements-bench.txt; its figure is skipped, saying why,
when it cannot be imported.

Usage: python bench/remote_sklearn_bench.py
"""

import os
import statistics
import subprocess
import sys
import time

from bench_build import require_vorn
from remote_common import LocalWorker, load, ms

NO_INDEX = {"PIP_NO_INDEX": "1", "PIP_FIND_LINKS": None, "PIP_CONFIG_FILE": os.devnull}
ROWS = 10
CALLS = 20
FITS = 10
TRIALS = 10
FOLDS = 5
STARTS = 5
PURE_CALLS = 30
IDLE = 4.0  # seconds: the spares settle and finish their imports
IDLE_CALLS = 3
SPACE = [{"type": "float", "name": "alpha", "low": 1e-3, "high": 10.0, "scale": "log"}]


def diabetes():
    from sklearn.datasets import load_diabetes

    x, y = load_diabetes(return_X_y=True)
    return x, y


def pipeline(alpha=0.1, worker=None):
    import vorn
    from sklearn_filters import RidgeRegression, Standardize

    g = vorn.Graph()
    g.node("scale", Standardize())
    g.node("ridge", RidgeRegression(alpha=alpha))
    g.edge("scale", "ridge")
    if worker is not None:
        g.add_worker(worker.address, token=worker.token)
    return g


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def interpreter_start():
    """Median time to start an interpreter that imports numpy and scikit-learn."""
    code = "import numpy, sklearn.linear_model, sklearn.preprocessing"
    times = [timed(lambda: subprocess.run([sys.executable, "-c", code], check=True)) for _ in range(STARTS)]
    return statistics.median(times), load()


def ray_actor(x, y, rows):
    try:
        import ray
    except Exception as e:  # noqa: BLE001 - any import failure skips the peer
        return None, f"ray not importable: {e}"
    here = os.path.dirname(os.path.abspath(__file__))
    os.environ["PYTHONPATH"] = here + os.pathsep + os.environ.get("PYTHONPATH", "")
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, logging_level="ERROR")
    try:
        @ray.remote
        class Holder:
            def __init__(self, x, y):
                self.g = pipeline()
                self.g.fit(x, y)

            def forward(self, rows):
                return self.g.forward(rows)

        actor = Holder.remote(x, y)
        ray.get(actor.forward.remote(rows))
        times = [timed(lambda: ray.get(actor.forward.remote(rows))) for _ in range(CALLS)]
        return statistics.median(times), load()
    finally:
        ray.shutdown()


def cv_error(alpha, x, y, worker=None):
    import numpy as np

    folds = np.array_split(np.arange(len(x)), FOLDS)
    errors = []
    for k in range(FOLDS):
        test = folds[k]
        train = np.concatenate([folds[j] for j in range(FOLDS) if j != k])
        g = pipeline(alpha, worker)
        g.fit(x[train], y[train])
        predicted = np.asarray(g.forward(x[test]))
        errors.append(float(np.mean((predicted - y[test]) ** 2)))
    return float(np.mean(errors))


def study(x, y, worker=None):
    import vorn

    s = vorn.Study("ridge", SPACE, "random", TRIALS, [("error", "minimize")], seed=3)
    start = time.perf_counter()
    s.run(lambda p: {"error": cv_error(p["alpha"], x, y, worker)})
    elapsed = time.perf_counter() - start
    assert s.n_trials == TRIALS and s.best_trial is not None
    return elapsed, load()


def pure_forwards(worker):
    """Median of PURE_CALLS forwards of a pure-Python filter (no requirements)."""
    import vorn
    from plain_filters import PyCenter

    g = vorn.Graph()
    g.node("c", PyCenter())
    g.fit([1.0, 2.0, 3.0])
    g.add_worker(worker.address, token=worker.token)
    g.forward([1.0, 2.0])
    times = [timed(lambda: g.forward([1.0, 2.0])) for _ in range(PURE_CALLS)]
    return statistics.median(times), load()


def main():
    require_vorn()
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    x, y = diabetes()
    rows = x[:ROWS]

    start_t, start_load = interpreter_start()
    ray_t, ray_load = ray_actor(x, y, rows)
    study(x, y)  # warm, as the remote study is
    local_study, local_study_load = study(x, y)

    with LocalWorker("bench-sklearn", env=NO_INDEX) as worker:
        g = pipeline(0.1, worker)
        g.fit(x, y)
        g.forward(rows)
        calls = [timed(lambda: g.forward(rows)) for _ in range(CALLS)]
        forward_t, forward_load = statistics.median(calls), load()

        time.sleep(IDLE)
        timed(lambda: g.forward(rows))
        second_t, second_load = timed(lambda: g.forward(rows)), load()

        def after_idle(fn):
            times = []
            for _ in range(IDLE_CALLS):
                time.sleep(IDLE)
                times.append(timed(fn))
            return statistics.median(times), load()

        idle_forward_t, idle_forward_load = after_idle(lambda: g.forward(rows))
        idle_alphas = iter([3.0 + i for i in range(IDLE_CALLS)])
        idle_fit_t, idle_fit_load = after_idle(lambda: pipeline(next(idle_alphas), worker).fit(x, y))

        alphas = [0.05 * (i + 1) for i in range(FITS + 1)]
        fits = [timed(lambda a=a: pipeline(a, worker).fit(x, y)) for a in alphas]
        fit_t, fit_load = statistics.median(fits[1:]), load()

        remote_study, remote_study_load = study(x, y, worker)
        pure_after_t, pure_after_load = pure_forwards(worker)

    with LocalWorker("bench-fresh", env=NO_INDEX) as fresh:
        pure_fresh_t, pure_fresh_load = pure_forwards(fresh)

    print(f"python {sys.version.split()[0]}, {ROWS} rows of load_diabetes, {CALLS} calls after the first")
    print(f"   interpreter start (numpy, sklearn)  {ms(start_t)}   [{start_load}]")
    if ray_t is None:
        print(f"   Ray actor                           skipped: {ray_load}")
    else:
        print(f"   Ray actor forward                   {ms(ray_t)}   [{ray_load}]")
    print(f"1. vorn remote forward (median)        {ms(forward_t)}   [{forward_load}]")
    if ray_t is not None:
        print(f"      / Ray actor {forward_t / ray_t:8.2f}x   (goal <= 10x)")
    print(f"      / interpreter start {forward_t / start_t:8.3f}x   (goal <= 0.05x)")
    print(f"2. second of two back-to-back forwards {ms(second_t)}   [{second_load}]")
    print(f"      / interpreter start {second_t / start_t:8.3f}x")
    print(f"   forward after an idle pause         {ms(idle_forward_t)}   [{idle_forward_load}]")
    print(f"      / Ray actor {idle_forward_t / ray_t:8.2f}x" if ray_t is not None else "", end="")
    print(f"   / interpreter start {idle_forward_t / start_t:8.3f}x")
    print(f"   fit after an idle pause             {ms(idle_fit_t)}   [{idle_fit_load}]")
    print(f"      / interpreter start {idle_fit_t / start_t:8.3f}x")
    print(f"3. vorn remote fit, new penalty        {ms(fit_t)}   [{fit_load}]")
    print(f"      / interpreter start {fit_t / start_t:8.3f}x   (goal <= 0.1x)")
    print(f"4. study {TRIALS} trials x {FOLDS} folds: local {ms(local_study)} [{local_study_load}], "
          f"remote {ms(remote_study)} [{remote_study_load}]")
    print(f"      remote / local {remote_study / local_study:8.2f}x   (goal <= 10x)")
    print(f"5. {PURE_CALLS} pure-Python forwards: after the sklearn plans {ms(pure_after_t)} [{pure_after_load}], "
          f"fresh worker {ms(pure_fresh_t)} [{pure_fresh_load}]")
    print(f"      after / fresh {pure_after_t / pure_fresh_t:8.2f}x   (goal <= 2x)")


if __name__ == "__main__":
    main()
