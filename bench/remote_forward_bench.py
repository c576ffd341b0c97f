"""Remote forwards through a worker, against the same forward run locally,
a Ray actor or task and a Dask distributed task doing the same work (each
warmed up first; the load average is printed beside every figure; all ratios
from one run):

1. A service answering predictions: 100 forwards in a row of 10 values
   through a fitted graph of a pure-Python filter; the median call. Goals:
   <= 5x a Ray actor's call, <= 0.5x a Dask task's. The same with a filter
   whose module imports numpy, for information (run on a worker whose pip has
   no index: its environment fails once and the plain interpreter runs it).
2. One forward of 1,000,000 floats, best of several. Goals: <= 1.2x the floor
   (the local forward plus the child's own codec work on that list: reading
   its command and writing its reply, where a tensor travels as its floats'
   bytes after the line, with the JSON library the child uses for the line,
   orjson when the child's interpreter has it), and <= 5x a Ray task. The
   same list read and written as JSON numbers is shown beside, for
   information.

Then, on a worker whose pip has no index (PIP_NO_INDEX=1, no wheel
directory, no configuration file), the first call of the numpy filter (which
pays the failed preparation of its environment) against the calls after it
(the failure is remembered for 10 minutes; `--offline` runs this part alone).

Ray and Dask come from requirements-bench.txt; each is skipped, saying why,
when it cannot be imported.

Usage: python bench/remote_forward_bench.py [--offline]
"""

import json
import os
import random
import signal
import statistics
import subprocess
import sys
import time


# vorn (and numpy) are imported inside functions: a filter's module that
# holds a site-packages module is sent with it as a requirement, and the
# worker then prepares a virtual environment for the plan. These benchmarks
# measure the remote path itself, so their filters' module names none.
from bench_build import require_vorn
from plain_filters import Identity, PyCenter
from remote_common import LocalWorker, best_of, load, ms, run_child

BIG = 1_000_000
BIG_REPEATS = 5
SERVICE_VALUES = 10
SERVICE_CALLS = 100
SERVICE_ROUNDS = 3
PEER_TIMEOUT = 300


def identity(x):
    return x


def centered(x, m):
    return [v - m for v in x]


class Box:
    """Holds the list as one object: distributed serializes a bare list
    element by element, which for 1,000,000 floats does not finish within
    minutes; boxed, it is pickled whole, as Ray does with its arguments."""

    def __init__(self, x):
        self.x = x


def unbox_identity(box):
    return Box(box.x)


def unbox_centered(box, m):
    return Box(centered(box.x, m))


def data(n):
    rng = random.Random(1)
    return [rng.random() for _ in range(n)]


def graph(worker=None, filter_=None, fit_on=(0.0,)):
    import vorn

    g = vorn.Graph()
    g.node("f", filter_ if filter_ is not None else Identity())
    if worker is not None:
        g.add_worker(worker.address, token=worker.token)
    g.fit(list(fit_on))
    return g


def service_median(call, rounds=SERVICE_ROUNDS, calls=SERVICE_CALLS, warmup=5):
    """The median of `calls` calls in a row; the best of `rounds` such rows."""
    for _ in range(warmup):
        call()
    best = float("inf")
    for _ in range(rounds):
        times = []
        for _ in range(calls):
            start = time.perf_counter()
            call()
            times.append(time.perf_counter() - start)
        best = min(best, statistics.median(times))
    return best


CHILD_CODEC = r"""
import array, json, random, struct, time
try:
    import orjson
except ImportError:
    orjson = None
rng = random.Random(1)
x = [rng.random() for _ in range({n})]


def best(fn):
    t_best = float("inf")
    for _ in range({repeats}):
        t = time.perf_counter(); fn(); t_best = min(t_best, time.perf_counter() - t)
    return t_best


def line_codec(loads, dumps):
    # As the child reads a FORWARD command and writes its reply: tensors as
    # their floats' bytes after the line, the line itself read and written
    # with the JSON library.
    after = array.array("d", x).tobytes()
    line = dumps({{"cmd": "FORWARD", "node_id": "n", "data": {{"type": "F64", "data": {{"shape": [len(x)], "at": 0}}}}}})

    def read():
        cmd = loads(line)
        values = array.array("d")
        at = cmd["data"]["data"]["at"]
        values.frombytes(after[at:at + 8 * len(x)])
        values.tolist()

    def write():
        raw = struct.pack("<%dd" % len(x), *x)
        text = dumps({{"ok": True, "result": {{"type": "F64", "shape": [len(x)], "at": 0}}}})
        b"".join([b'{{"attached":%d,' % len(raw), text.encode() if isinstance(text, str) else text, raw])

    return [best(read), best(write)]


out = {{}}
for name, loads, dumps in (("json", json.loads, json.dumps),
                           ("orjson", orjson and orjson.loads, orjson and orjson.dumps)):
    if loads is None:
        continue
    text = dumps(x)
    out[name] = [best(lambda: loads(text)), best(lambda: dumps(x))]
    out["bytes/" + name] = line_codec(loads, dumps)
print(json.dumps(out))
"""


def child_codec(n, repeats):
    """Best seconds of reading and writing the list, per JSON library that
    the filters' interpreter (python3 on the worker's PATH) has."""
    return json.loads(run_child(CHILD_CODEC.format(n=n, repeats=repeats)))


def child_codec_name():
    """How the worker's child reads and writes its commands: tensors as bytes
    after the line, the line with orjson when its script uses it and the
    interpreter has it."""
    import vorn._vorn as ext

    with open(ext.__file__, "rb") as f:
        script_uses_orjson = b"import orjson" in f.read()
    has = run_child("import importlib.util; print(importlib.util.find_spec('orjson') is not None)").strip()
    return "bytes/orjson" if script_uses_orjson and has == "True" else "bytes/json"


def ray_times(small, big, m):
    try:
        import ray
    except ImportError as e:
        print(f"Ray skipped: cannot import it ({e})")
        return None
    ray.init(num_cpus=1, include_dashboard=False, log_to_driver=False, configure_logging=False)
    try:
        @ray.remote
        class Model:
            def __init__(self, m):
                self.m = m

            def forward(self, x):
                return centered(x, self.m)

        actor = Model.remote(m)
        service = service_median(lambda: ray.get(actor.forward.remote(small), timeout=60))
        task = ray.remote(identity)

        def call():
            assert len(ray.get(task.remote(big), timeout=120)) == len(big)
        return {"service": service, "big": best_of(call, BIG_REPEATS, warmup=2)}
    finally:
        ray.shutdown()


def dask_times(small, big, m):
    try:
        from distributed import Client, LocalCluster
    except ImportError as e:
        print(f"Dask skipped: cannot import distributed ({e})")
        return None
    import logging
    logging.getLogger("distributed").setLevel(logging.ERROR)
    with LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=None,
                      host="127.0.0.1") as cluster, Client(cluster) as client:
        service = service_median(
            lambda: client.submit(unbox_centered, Box(small), m, pure=False).result(timeout=60))

        def call():
            assert len(client.submit(unbox_identity, Box(big), pure=False).result(timeout=120).x) == len(big)
        return {"service": service, "big": best_of(call, BIG_REPEATS, warmup=2)}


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
    return json.loads(lines[-1])


def peer_main(name):
    small, big = data(SERVICE_VALUES), data(BIG)
    m = sum(small) / len(small)
    out = (ray_times if name == "Ray" else dask_times)(small, big, m)
    if out is not None:
        out["load"] = load()
        print(json.dumps(out))


# The worker's pip reaches no index and no wheel directory.
NO_INDEX = {"PIP_NO_INDEX": "1", "PIP_FIND_LINKS": None, "PIP_CONFIG_FILE": os.devnull}
OFFLINE_CALLS = 10


def numpy_service():
    """The service figure with a filter whose module imports numpy, on a
    worker without index access (its environment fails once, then the plain
    interpreter runs the filter)."""
    from offline_filters import Center

    small = data(SERVICE_VALUES)
    with LocalWorker("bench-numpy", env=NO_INDEX) as worker:
        g = graph(worker, Center(), small)
        return service_median(lambda: g.forward(small)), load()


def offline_numpy_forward():
    """First remote call (a fit: the environment is tried and fails) against
    the forwards after it (the failure is remembered), and against the same
    forward of a filter that names no requirement."""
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


def ratio(ours, theirs, goal=None, sense="<="):
    text = f"{ours / theirs:7.2f}x"
    return text + (f"   (goal {sense} {goal})" if goal is not None else "")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--peer":
        return peer_main(sys.argv[2])
    require_vorn()
    if sys.argv[1:] == ["--offline"]:
        return offline_numpy_forward()
    small, big = data(SERVICE_VALUES), data(BIG)

    local = graph()
    assert local.forward(big) == big
    local_big = best_of(lambda: local.forward(big), BIG_REPEATS)
    with LocalWorker() as worker:
        service = graph(worker, PyCenter(), small)
        m = sum(small) / len(small)
        assert service.forward(small) == centered(small, m), "remote forward differs from the local one"
        vorn_service = service_median(lambda: service.forward(small))
        service_load = load()
        remote = graph(worker)
        assert remote.forward(big) == big, "remote forward differs from its input"
        vorn_big = best_of(lambda: remote.forward(big), BIG_REPEATS, warmup=2)
        big_load = load()
    numpy_t, numpy_load = numpy_service()
    codecs = child_codec(BIG, BIG_REPEATS)
    child_lib = child_codec_name()
    print(f"vorn service {vorn_service}, numpy service {numpy_t}, local {local_big}, remote {vorn_big}; "
          f"child codecs {codecs}, the child's {child_lib}", flush=True)
    ray_t = peer("Ray")
    print(f"Ray {ray_t}", flush=True)
    dask_t = peer("Dask")
    print(f"Dask {dask_t}", flush=True)

    print(f"\n1. {SERVICE_CALLS} forwards in a row of {SERVICE_VALUES} values, median call "
          f"(best of {SERVICE_ROUNDS} rows; python {sys.version.split()[0]})")
    print(f"   vorn remote, pure-Python filter  {ms(vorn_service)}   [{service_load}]")
    if ray_t:
        print(f"   Ray actor call                   {ms(ray_t['service'])}   [{ray_t['load']}]   "
              f"vorn / Ray  {ratio(vorn_service, ray_t['service'], 5)}")
    if dask_t:
        print(f"   Dask task                        {ms(dask_t['service'])}   [{dask_t['load']}]   "
              f"vorn / Dask {ratio(vorn_service, dask_t['service'], 0.5)}")
    print(f"   vorn remote, numpy filter        {ms(numpy_t)}   [{numpy_load}]   (for information)")

    loads, dumps = codecs[child_lib]
    floor = local_big + loads + dumps
    print(f"\n2. one forward of {BIG:,} floats, best of {BIG_REPEATS}")
    print(f"   vorn local forward               {ms(local_big)}")
    print(f"   child's {child_lib:10} read + write {ms(loads + dumps)}"
          + "".join(f"   ({name}: {ms(sum(t)).strip()})" for name, t in codecs.items() if name != child_lib))
    print(f"   floor (local + child's codec)    {ms(floor)}")
    print(f"   vorn remote (worker)             {ms(vorn_big)}   [{big_load}]   vorn / floor {ratio(vorn_big, floor, 1.2)}")
    if ray_t:
        print(f"   Ray remote task                  {ms(ray_t['big'])}   [{ray_t['load']}]   "
              f"vorn / Ray  {ratio(vorn_big, ray_t['big'], 5)}")
    if dask_t:
        print(f"   Dask distributed task            {ms(dask_t['big'])}   [{dask_t['load']}]   "
              f"vorn / Dask {ratio(vorn_big, dask_t['big'])}")
    offline_numpy_forward()


if __name__ == "__main__":
    main()
