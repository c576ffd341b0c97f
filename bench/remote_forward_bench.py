"""Remote forward of an identity filter through a worker, against the same
forward run locally, a Ray remote task and a Dask distributed task doing the
same work (each warmed up first; best of several runs; ratios from one run).

Then, on a worker whose pip has no index (PIP_NO_INDEX=1, no wheel
directory, no configuration file), a filter whose module imports numpy: the
worker fails to prepare its environment and runs it under its plain
interpreter. The first call pays that failed preparation; the calls after it
do not, for 10 minutes (`--offline` runs this part alone).

Inputs: 10 values, and 1,000,000 floats. Goal: the 1,000,000-float remote
forward within 1.5x of the local forward plus what the filter's child must do
anyway, its own json.loads and json.dumps of that list (timed in a python3
child of this interpreter).

Ray and Dask come from requirements-bench.txt; each is skipped, saying why,
when it cannot be imported.

Usage: python bench/remote_forward_bench.py [--offline]
"""

import json
import os
import random
import signal
import subprocess
import sys


# vorn (and numpy) are imported inside functions: a filter's module that
# holds a site-packages module is sent with it as a requirement, and the
# worker then prepares a virtual environment for the plan. These benchmarks
# measure the remote path itself, so their filters' module names none.
from remote_common import LocalWorker, best_of, ms, run_child

SIZES = (10, 1_000_000)
REPEATS = {10: 30, 1_000_000: 5}
PEER_TIMEOUT = 240


class Identity:
    _kind = "stateless"

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        return x


def identity(x):
    return x


class Box:
    """Holds the list as one object: distributed serializes a bare list
    element by element, which for 1,000,000 floats does not finish within
    minutes; boxed, it is pickled whole, as Ray does with its arguments."""

    def __init__(self, x):
        self.x = x


def unbox_identity(box):
    return Box(box.x)


def data(n):
    rng = random.Random(1)
    return [rng.random() for _ in range(n)]


def graph(worker=None):
    import vorn

    g = vorn.Graph()
    g.node("identity", Identity())
    if worker is not None:
        g.add_worker(worker.address, token=worker.token)
    g.fit([0.0])
    return g


CHILD_JSON = r"""
import json, random, time
rng = random.Random(1)
x = [rng.random() for _ in range({n})]
text = json.dumps(x)
best_loads = best_dumps = float("inf")
for _ in range({repeats}):
    t = time.perf_counter(); json.loads(text); best_loads = min(best_loads, time.perf_counter() - t)
    t = time.perf_counter(); json.dumps(x); best_dumps = min(best_dumps, time.perf_counter() - t)
print(best_loads, best_dumps)
"""


def child_json(n, repeats):
    loads, dumps = run_child(CHILD_JSON.format(n=n, repeats=repeats)).split()
    return float(loads), float(dumps)


def ray_times(inputs):
    try:
        import ray
    except ImportError as e:
        print(f"Ray skipped: cannot import it ({e})")
        return None
    ray.init(num_cpus=1, include_dashboard=False, log_to_driver=False, configure_logging=False)
    try:
        task = ray.remote(identity)
        out = {}
        for n, x in inputs.items():
            def call():
                assert len(ray.get(task.remote(x), timeout=120)) == n
            out[n] = best_of(call, REPEATS[n], warmup=2)
        return out
    finally:
        ray.shutdown()


def dask_times(inputs):
    try:
        from distributed import Client, LocalCluster
    except ImportError as e:
        print(f"Dask skipped: cannot import distributed ({e})")
        return None
    import logging
    logging.getLogger("distributed").setLevel(logging.ERROR)
    with LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=None,
                      host="127.0.0.1") as cluster, Client(cluster) as client:
        out = {}
        for n, x in inputs.items():
            def call():
                assert len(client.submit(unbox_identity, Box(x), pure=False).result(timeout=120).x) == n
            out[n] = best_of(call, REPEATS[n], warmup=2)
        return out


def peer(name):
    """Runs one peer in a child of this interpreter, bounded in time, so that
    a peer that hangs or cannot start is skipped rather than stopping the run."""
    # Its own process group: the peer's cluster processes are ended with it.
    proc = subprocess.Popen([sys.executable, __file__, "--peer", name], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        stdout, stderr = proc.communicate(timeout=PEER_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate(timeout=30)
        print(f"{name} skipped: no answer within {PEER_TIMEOUT} s", flush=True)
        return None
    lines = stdout.strip().splitlines()
    if proc.returncode != 0 or not lines:
        print(f"{name} skipped: its run failed ({stderr.strip().splitlines()[-1:]})", flush=True)
        return None
    if not lines[-1].startswith("{"):
        print(lines[-1], flush=True)
        return None
    return {int(k): v for k, v in json.loads(lines[-1]).items()}


def peer_main(name):
    inputs = {n: data(n) for n in SIZES}
    out = ray_times(inputs) if name == "Ray" else dask_times(inputs)
    if out is not None:
        print(json.dumps(out))


# The worker's pip reaches no index and no wheel directory.
NO_INDEX = {"PIP_NO_INDEX": "1", "PIP_FIND_LINKS": None, "PIP_CONFIG_FILE": os.devnull}
OFFLINE_CALLS = 10


def offline_numpy_forward():
    """First remote call (a fit: the environment is tried and fails) against
    the forwards after it (the failure is remembered), and against the same
    forward of a filter that names no requirement."""
    import time

    import vorn
    from offline_filters import Center

    x = data(1000)
    with LocalWorker("bench-offline", env=NO_INDEX) as worker:
        g = vorn.Graph()
        g.node("center", Center())
        g.add_worker(worker.address, token=worker.token)
        start = time.perf_counter()
        g.fit(x)
        first = time.perf_counter() - start
        calls = []
        for _ in range(OFFLINE_CALLS):
            start = time.perf_counter()
            g.forward(x)
            calls.append(time.perf_counter() - start)
        plain = graph(worker)
        plain_t = best_of(lambda: plain.forward(x), OFFLINE_CALLS, warmup=2)
    calls.sort()
    median = calls[len(calls) // 2]
    print(f"\nnumpy filter on a worker without index access (1,000 values, python {sys.version.split()[0]})")
    print(f"  first call (fit; environment tried, failed) {ms(first)}")
    print(f"  next {OFFLINE_CALLS} forwards: best {ms(calls[0])}, median {ms(median)}, worst {ms(calls[-1])}")
    print(f"  identity forward, no requirements           {ms(plain_t)}")
    print(f"  first call / median following call          {first / median:10.1f}x")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--peer":
        return peer_main(sys.argv[2])
    if sys.argv[1:] == ["--offline"]:
        return offline_numpy_forward()
    inputs = {n: data(n) for n in SIZES}
    local = graph()
    local_t = {}
    for n, x in inputs.items():
        assert local.forward(x) == x
        local_t[n] = best_of(lambda: local.forward(x), REPEATS[n])

    remote_t = {}
    with LocalWorker() as worker:
        remote = graph(worker)
        for n, x in inputs.items():
            assert remote.forward(x) == x, "remote forward differs from its input"
            remote_t[n] = best_of(lambda: remote.forward(x), REPEATS[n], warmup=2)

    big = SIZES[-1]
    loads, dumps = child_json(big, REPEATS[big])
    print(f"vorn local {local_t}, remote {remote_t}; child json.loads {loads}, json.dumps {dumps}", flush=True)
    ray_t = peer("Ray")
    print(f"Ray {ray_t}", flush=True)
    dask_t = peer("Dask")
    print(f"Dask {dask_t}", flush=True)

    print(f"\nidentity forward, best of several runs after warm-up (python {sys.version.split()[0]})")
    for n in SIZES:
        print(f"  {n:>9,} values")
        print(f"    vorn local            {ms(local_t[n])}")
        print(f"    vorn remote (worker)  {ms(remote_t[n])}   {remote_t[n] / local_t[n]:8.1f}x local")
        if ray_t:
            print(f"    Ray remote task       {ms(ray_t[n])}   vorn remote / Ray  {remote_t[n] / ray_t[n]:6.2f}x")
        if dask_t:
            print(f"    Dask distributed task {ms(dask_t[n])}   vorn remote / Dask {remote_t[n] / dask_t[n]:6.2f}x")
    floor = local_t[big] + loads + dumps
    print(f"\n  {big:,} floats: the child's own json.loads {ms(loads)}, json.dumps {ms(dumps)}")
    print(f"  local forward + child's loads + dumps  {ms(floor)}")
    print(f"  vorn remote / that                     {remote_t[big] / floor:10.2f}x   (goal <= 1.5)")
    offline_numpy_forward()


if __name__ == "__main__":
    main()
