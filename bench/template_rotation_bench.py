"""Templates under many requirement sets (all ratios from one run; the load
average beside each figure). Each set is a module of the bench's own that
imports some installed libraries at its top, so its filter names them as
requirements; the worker has no index, so every set runs on this
interpreter (which has them all), keyed by its requirements.

1. One set repeated: median a plan (the templated baseline).
2. Six sets round-robin, ten rounds: median a plan after the first two
   rounds. Goal: <= 3x case 1. With --own-environments, the same again on a
   worker that builds each set an environment of its own from the package
   index (the builds are not timed; they need the index, and minutes).
3. A filter that imports its library (scipy.stats) inside forward and
   names it at its module's top (a requirement), repeated: median a plan
   after two. Goal: <= 3x case 1.
4. The same without requirements: its module imports nothing at its top,
   so only forward's import says what it uses. Goal: <= 3x case 1.
5. A filter whose module uses pandas (with pyarrow installed, which pandas
   then uses), repeated: median a plan after two. Goal: <= 3x case 1.
6. Twenty sets round-robin, five rounds, past the templates' memory budget
   (`memory=` lowers it to a few templates): median a plan after the first
   two rounds. Goals: <= 1.2x a fresh interpreter importing the set's
   modules; the worker's CPU time (its processes and all they reaped)
   <= 1.2x that of a worker running the same imports with no templates
   (the same filters with no imports at their module's top, on a worker
   announcing so little memory that no template fits its budget: a plan
   without requirements has a key and a template of its own otherwise; the
   one template made before its size is known is counted against it).

Usage: python bench/template_rotation_bench.py [--own-environments]
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

from bench_build import require, require_vorn
from remote_common import LocalWorker, load

NO_INDEX = {"PIP_NO_INDEX": "1", "PIP_FIND_LINKS": None, "PIP_CONFIG_FILE": os.devnull}

SETS = [
    ["numpy"], ["scipy.linalg"], ["sklearn.linear_model"], ["msgpack", "numpy"], ["boto3"], ["cryptography.fernet"],
    ["sqlalchemy"], ["jinja2"], ["yaml"], ["requests"], ["optuna"], ["werkzeug"], ["moto"], ["dateutil.parser"],
    ["websockets"], ["orjson", "numpy"], ["joblib"], ["tqdm"], ["mako.template"], ["botocore.session"],
]
# A filter whose module uses pandas; pyarrow goes unnamed, as in a user's
# module: pandas imports it when it is installed.
PANDAS_FILTER = """import pandas


class F:
    _kind = "stateless"

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        return pandas.DataFrame({"x": x})["x"].astype("string").str.len().astype(float).tolist()
"""
# A budget of a few templates: an eighth of this.
SMALL_MEMORY = 8 * 200 * 1024 * 1024
# A budget no template fits in (an interpreter alone is larger than this).
NO_TEMPLATE_MEMORY = 8 * 2 * 1024 * 1024


def versions(*dists):
    import importlib.metadata

    return "(" + ", ".join(f"{d} {importlib.metadata.version(d)}" for d in dists) + ")"


def write_module(folder, name, modules, at_top):
    """A module whose filter imports `modules`: at its top (they become
    requirements) or only inside forward."""
    tops = sorted({m.partition(".")[0] for m in modules})
    lines = [f"import {m}" for m in modules] if at_top else []
    lines += [
        "",
        "class F:",
        "    _kind = 'stateless'",
        "    def fit(self, x, y):",
        "        return {}",
        "    def forward(self, x, state):",
    ]
    lines += [f"        import {m}" for m in modules]
    lines += [f"        {t}.__name__" for t in tops]
    lines += ["        return x", ""]
    with open(os.path.join(folder, name + ".py"), "w") as f:
        f.write("\n".join(lines))


def graph(module, worker):
    import importlib

    import vorn

    g = vorn.Graph()
    g.node("f", importlib.import_module(module).F())
    g.add_worker(worker.address, token=worker.token)
    g.fit([1.0])
    return g


def plan_times(graphs, rounds, skip_rounds):
    """Per plan (a forward), in rounds over `graphs`; those after `skip_rounds`."""
    times = []
    for r in range(rounds):
        for g in graphs:
            start = time.perf_counter()
            g.forward([1.0])
            if r >= skip_rounds:
                times.append(time.perf_counter() - start)
    return times


def tree_cpu(pid):
    """CPU seconds of `pid` and every process below it, with all they reaped."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    todo = [pid]
    while todo:
        at = todo.pop()
        try:
            with open(f"/proc/{at}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += sum(int(x) for x in fields[11:15])
            for task in os.listdir(f"/proc/{at}/task"):
                with open(f"/proc/{at}/task/{task}/children") as f:
                    todo.extend(int(x) for x in f.read().split())
        except OSError:
            continue
    return total / tick


def fresh_import(modules, repeats=3):
    code = "; ".join(f"import {m}" for m in modules)
    best = []
    for _ in range(repeats):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], check=True)
        best.append(time.perf_counter() - start)
    return statistics.median(best)


def main():
    require_vorn()
    require("scipy", "pandas", "pyarrow", hint="pip install -r requirements-bench.txt")
    folder = tempfile.mkdtemp(prefix="vorn-sets-")
    sys.path.insert(0, folder)
    for i, modules in enumerate(SETS):
        write_module(folder, f"set_{i}", modules, at_top=True)
        write_module(folder, f"bare_{i}", modules, at_top=False)
    write_module(folder, "lazy", ["scipy.stats"], at_top=False)
    with open(os.path.join(folder, "lazy.py")) as f:
        text = f.read()
    with open(os.path.join(folder, "lazy.py"), "w") as f:
        f.write("import scipy\n" + text)
    write_module(folder, "lazy_bare", ["scipy.stats"], at_top=False)
    with open(os.path.join(folder, "frames.py"), "w") as f:
        f.write(PANDAS_FILTER)

    with LocalWorker("bench-rotation", env=NO_INDEX) as w:
        one = [graph("set_0", w)]
        repeated = statistics.median(plan_times(one, 12, 2))
        print(f"1. one set repeated: {repeated * 1000:.1f} ms a plan ({load()})")
        six = [graph(f"set_{i}", w) for i in range(6)]
        rotated = statistics.median(plan_times(six, 10, 2))
        print(f"2. six sets round-robin: {rotated * 1000:.1f} ms a plan = {rotated / repeated:.2f}x one set "
              f"(goal <= 3x; {load()})")
        for label, name in [("3. import inside forward", "lazy"),
                            ("4. import inside forward, no requirements", "lazy_bare"),
                            (f"5. pandas {versions('pandas', 'pyarrow')}", "frames")]:
            median = statistics.median(plan_times([graph(name, w)], 12, 2))
            print(f"{label}: {median * 1000:.1f} ms a plan = {median / repeated:.2f}x one set "
                  f"(goal <= 3x; {load()})")

    if "--own-environments" in sys.argv:
        # Index access as the machine has it: each set gets a venv of its own.
        with LocalWorker("bench-envs", env={"PIP_NO_INDEX": None}) as w:
            one = [graph("set_0", w)]
            repeated_env = statistics.median(plan_times(one, 12, 2))
            six = [graph(f"set_{i}", w) for i in range(6)]
            rotated_env = statistics.median(plan_times(six, 10, 2))
            print(f"2b. six sets round-robin, each in its own environment: {rotated_env * 1000:.1f} ms a plan = "
                  f"{rotated_env / repeated_env:.2f}x one set repeated ({repeated_env * 1000:.1f} ms; goal <= 3x; "
                  f"{load()})")

    cpu = {}
    median = {}
    for kind in ("set", "bare"):
        # The budget: a worker announcing a small memory keeps a few
        # templates; the bare one keeps none.
        memory = SMALL_MEMORY if kind == "set" else NO_TEMPLATE_MEMORY
        with LocalWorker(f"bench-{kind}", env=dict(NO_INDEX), memory=memory) as w:
            graphs = [graph(f"{kind}_{i}", w) for i in range(len(SETS))]
            before = tree_cpu(w.proc.pid)
            median[kind] = statistics.median(plan_times(graphs, 5, 2))
            cpu[kind] = tree_cpu(w.proc.pid) - before
    imports = statistics.median(fresh_import(m) for m in SETS)
    print(f"6. twenty sets round-robin: {median['set'] * 1000:.1f} ms a plan = "
          f"{median['set'] / imports:.2f}x a fresh interpreter importing its set ({imports * 1000:.1f} ms; goal <= 1.2x); "
          f"worker CPU {cpu['set']:.2f} s = {cpu['set'] / cpu['bare']:.2f}x a worker without templates "
          f"({cpu['bare']:.2f} s; goal <= 1.2x; {load()})")


if __name__ == "__main__":
    main()
