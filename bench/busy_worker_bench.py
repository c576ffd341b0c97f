"""A templated key's plans while the worker is busy elsewhere (all ratios
from one run; the load average beside each figure).

A key with a template (a set importing numpy, as in
template_rotation_bench.py's case 1) runs plans back to back, first on an
idle worker, then on the same worker while other clients, all at once, keep
busy what the keeper does besides:

- other interpreters starting: a few requirement sets each have an
  environment of their own, built from wheels this bench makes (no index),
  holding a distribution whose .pth line sleeps SLOW_START s when that
  environment's interpreter starts, as a large environment on a slow disk
  takes seconds to start. The environments are built by a first worker and
  found again by the measured one (same worker id and TMPDIR), where each
  set's first plan starts its interpreter;
- other keys' templates being made: a distribution of the bench's own
  sleeps SLOW_IMPORT s at import; each of a few sets (it and one more
  library) ran a plan during the warm-up, and its second plan, in the busy
  part, has its template made.

Figure: median a plan of the templated key while any of those plans runs,
against the same plans on the idle worker. Goal: <= 2x. Each slow set's
next plan afterwards shows that its template was made.

Usage: python bench/busy_worker_bench.py
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from bench_build import require_vorn
from bench_wheels import own_wheel, repacked_wheel, unpack
from remote_common import LocalWorker
from template_rotation_bench import graph, load, plan_times, write_module

SLOW_START = 3.0  # seconds an environment's interpreter takes to start
SLOW_IMPORT = 1.5  # seconds the slow distribution takes to import
SLOW_IMPORTER = "vorn_bench_slow_import"
# The libraries beside the slow import, one set each: each set a key.
IMPORT_SETS = ["yaml", "jinja2", "tqdm"]
START_SETS = 4
IDLE_PLANS = 20
CLIENT_TIMEOUT = 240
# The .pth line: once an interpreter (its site directories may be read twice).
SLOW_START_LINE = (f"import sys, time; getattr(sys, '_bench_slow_start', False) or "
                   f"(time.sleep({SLOW_START}), setattr(sys, '_bench_slow_start', True))")


def slow_starter(i):
    return f"vorn_bench_slow_start_{i}"


def prepare(folder):
    """Wheels for the environments (the slow starters, and what every
    environment gets: cloudpickle and orjson as installed here), the bench's
    own distributions unpacked where the client finds them, and the filters'
    modules. Returns the wheel folder, the client's paths, and the folder the
    worker's children need on their path (the slow importer's: its sets
    run on `python3`)."""
    wheels, importer_site, starter_site, modules = (os.path.join(folder, d) for d in
                                                    ("wheels", "site-import", "site-start", "modules"))
    for d in (wheels, importer_site, starter_site, modules):
        os.makedirs(d)
    for dist in ("cloudpickle", "orjson"):
        repacked_wheel(wheels, dist)
    for i in range(START_SETS):
        unpack(own_wheel(wheels, slow_starter(i), "1.0", "", pth=SLOW_START_LINE), starter_site)
    # Not among the wheels: no environment is built for its sets, whose
    # plans then run on `python3`, which finds it on PYTHONPATH.
    unpack(own_wheel(folder, SLOW_IMPORTER, "1.0", f"import time\ntime.sleep({SLOW_IMPORT})\n"), importer_site)
    write_module(modules, "templated", ["numpy"], at_top=True)
    for i in range(START_SETS):
        write_module(modules, f"start_{i}", [slow_starter(i)], at_top=True)
    for i, library in enumerate(IMPORT_SETS):
        write_module(modules, f"import_{i}", [SLOW_IMPORTER, library], at_top=True)
    return wheels, [modules, importer_site, starter_site], importer_site


def worker_env(wheels, importer_site):
    return {"PIP_NO_INDEX": "1", "PIP_FIND_LINKS": wheels, "PIP_CONFIG_FILE": os.devnull,
            "PYTHONPATH": importer_site}


def other_client_main():
    """Another client: told the worker, its paths and its filter's module on
    stdin, it imports the module, says "ready", and on "go" runs one plan
    (its graph's fit); prints the plan's time."""
    job = json.loads(sys.stdin.readline())
    sys.path[:0] = job["paths"]
    import importlib

    importlib.import_module(job["module"])

    class Worker:
        address = job["address"]
        token = job["token"]

    print("ready", flush=True)
    if sys.stdin.readline().strip() != "go":
        return
    start = time.perf_counter()
    graph(job["module"], Worker)
    print(time.perf_counter() - start, flush=True)


class OtherClients:
    """`with OtherClients(worker, paths, modules) as c:` a client process per
    module, each ready to run its plan; `c.go()` starts them all at once,
    `c.running()` says whether any still runs, `c.times()` waits for them
    and gives each plan's time. Any left running are killed on exit."""

    def __init__(self, worker, paths, modules):
        self.jobs = [{"address": worker.address, "token": worker.token, "paths": paths, "module": m}
                     for m in modules]
        self.procs = []

    def __enter__(self):
        try:
            for job in self.jobs:
                proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--other-client"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                self.procs.append(proc)
                proc.stdin.write(json.dumps(job) + "\n")
                proc.stdin.flush()
            for proc in self.procs:
                if proc.stdout.readline().strip() != "ready":
                    raise RuntimeError("another client did not start")
        except BaseException:
            self.__exit__()
            raise
        return self

    def go(self):
        for proc in self.procs:
            proc.stdin.write("go\n")
            proc.stdin.flush()

    def running(self):
        return any(proc.poll() is None for proc in self.procs)

    def times(self):
        out = {}
        for job, proc in zip(self.jobs, self.procs):
            text, _ = proc.communicate(timeout=CLIENT_TIMEOUT)
            if proc.returncode != 0 or not text.strip():
                raise RuntimeError(f"the plan of {job['module']} failed")
            out[job["module"]] = float(text.strip().splitlines()[-1])
        return out

    def __exit__(self, *exc):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=30)


def main():
    if "--other-client" in sys.argv:
        return other_client_main()
    require_vorn()
    folder = tempfile.mkdtemp(prefix="vorn-busy-")
    starts = [f"start_{i}" for i in range(START_SETS)]
    imports = [f"import_{i}" for i in range(len(IMPORT_SETS))]
    try:
        wheels, paths, importer_site = prepare(folder)
        sys.path[:0] = paths
        env = worker_env(wheels, importer_site)
        tmp = os.path.join(folder, "tmp")
        os.makedirs(tmp)

        begun = time.perf_counter()
        with LocalWorker("bench-busy", env=env, tmp=tmp) as w, OtherClients(w, paths, starts) as builds:
            builds.go()
            builds.times()
        print(f"   {START_SETS} environments built in {time.perf_counter() - begun:.1f} s (not timed below)")

        with LocalWorker("bench-busy", env=env, tmp=tmp) as w:
            templated = graph("templated", w)
            plan_times([templated], 3, 3)  # its second plan has its template made
            for name in imports:
                graph(name, w)  # seen once: its next plan makes its template
            time.sleep(2 * SLOW_IMPORT)  # the warm-up's children end and are asked their imports
            idle = plan_times([templated], IDLE_PLANS, 0)
            idle_median, idle_load = statistics.median(idle), load()

            with OtherClients(w, paths, starts + imports) as others:
                deadline = time.monotonic() + CLIENT_TIMEOUT
                busy = []
                others.go()
                while others.running() and time.monotonic() < deadline:
                    busy += plan_times([templated], 1, 0)
                busy_load = load()
                others_t = others.times()
            busy_median = statistics.median(busy)

            time.sleep(2 * SLOW_IMPORT)  # the last template's imports end
            made = [plan_times([graph(name, w)], 1, 0)[0] for name in imports]
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    print(f"   idle worker: {idle_median * 1000:.1f} ms a plan, median of {len(idle)} ({idle_load})")
    print("   other clients' plans: " + ", ".join(f"{m} {others_t[m]:.2f} s" for m in starts + imports) +
          f" (start_*: an interpreter starting, {SLOW_START} s of it asleep; import_*: a template made)")
    print("   the slow sets' next plans: " + ", ".join(f"{t * 1000:.0f} ms" for t in made) +
          f" (their templates serve them: the slow import alone takes {SLOW_IMPORT} s)")
    tail = statistics.quantiles(busy, n=10)[-1] if len(busy) > 1 else busy[0]
    mean = statistics.mean(busy)
    print(f"1. busy worker: {busy_median * 1000:.1f} ms a plan, median of {len(busy)} "
          f"= {busy_median / idle_median:.2f}x idle (goal <= 2x; {busy_load})")
    # Back to back, one plan may take a whole busy spell while the others
    # run in its gaps: the median does not show that one, the mean does.
    print(f"      90th percentile {tail * 1000:.0f} ms, max {max(busy) * 1000:.0f} ms, "
          f"mean {mean * 1000:.1f} ms = {mean / idle_median:.2f}x idle")


if __name__ == "__main__":
    main()
