"""A library imported inside `forward`, the seventh of its key (all from one
run; the load average beside each figure).

Filters without requirements share one key: the interpreter's. Each library
a plan of that key imports inside `forward` is learned when the plan ends,
and the key's template is made again with it, so that later plans find it
imported. Seven filters, each importing one more installed library inside
forward and nothing at its module's top (so none names a requirement), run
in turn on one worker: each until its plans find their library already
imported when forward begins (the template has it), or a time limit. The
first six teach the key six libraries; the seventh is the one measured.

Figure: median a plan of the seventh filter, once learned, against a filter
of the same key that imports nothing. Goal: <= 3x. Also printed: how many
plans and seconds each library took to be learned.

Usage: python bench/forward_imports_bench.py
"""

import os
import statistics
import sys
import tempfile
import time

from bench_build import require, require_vorn
from remote_common import LocalWorker
from template_rotation_bench import NO_INDEX, graph, load

# Six libraries to teach the key, then the seventh: installed with the
# development requirements (boto3, cryptography, and moto's yaml, jinja2 and
# mako), or standard; none imported by another of them.
LIBRARIES = ["yaml", "jinja2", "cryptography.fernet", "asyncio", "tqdm", "mako.template", "boto3"]
# How long a library may take to be learned before the bench gives up on it.
LEARN_LIMIT = 120.0
# Plans of each filter in the measured part.
ROUNDS = 20


def write_filter(folder, name, module):
    """A filter whose forward imports `module` (nothing when None) and says
    whether it was imported before forward began."""
    lines = ["class F:", "    _kind = 'stateless'", "    def fit(self, x, y):", "        return {}",
             "    def forward(self, x, state):"]
    if module is None:
        lines += ["        return [0.0]"]
    else:
        lines += ["        import sys", f"        was = {module!r} in sys.modules", f"        import {module}",
                  "        return [float(was)]"]
    with open(os.path.join(folder, name + ".py"), "w") as f:
        f.write("\n".join(lines) + "\n")


def timed(g):
    start = time.perf_counter()
    out = g.forward([1.0])
    return time.perf_counter() - start, out


def learn(g):
    """Plans of `g` until one finds its library imported before forward;
    (plans, seconds), or None past LEARN_LIMIT."""
    start = time.monotonic()
    plans = 0
    while time.monotonic() - start < LEARN_LIMIT:
        plans += 1
        _, out = timed(g)
        if list(out) == [1.0]:
            return plans, time.monotonic() - start
        time.sleep(0.1)
    return None


def main():
    require_vorn()
    require(*LIBRARIES)
    folder = tempfile.mkdtemp(prefix="vorn-forward-imports-")
    sys.path.insert(0, folder)
    write_filter(folder, "imports_nothing", None)
    for i, module in enumerate(LIBRARIES):
        write_filter(folder, f"imports_{i}", module)

    with LocalWorker("bench-forward-imports", env=dict(NO_INDEX)) as w:
        nothing = graph("imports_nothing", w)
        graphs = []
        for i, module in enumerate(LIBRARIES):
            # Made (and fitted) only now: its fit is the first plan that
            # imports its library.
            graphs.append(graph(f"imports_{i}", w))
            learned = learn(graphs[-1])
            if learned is None:
                print(f"library {i + 1} ({module}): not learned within {LEARN_LIMIT:.0f} s ({load()})")
            else:
                print(f"library {i + 1} ({module}): learned after {learned[0]} plans, {learned[1]:.1f} s ({load()})")
        seventh, base = [], []
        for _ in range(ROUNDS):
            base.append(timed(nothing)[0])
            seventh.append(timed(graphs[-1])[0])
        s, b = statistics.median(seventh), statistics.median(base)
        print(f"seventh library ({LIBRARIES[-1]}) inside forward: {s * 1000:.1f} ms a plan = {s / b:.2f}x a filter "
              f"that imports nothing ({b * 1000:.1f} ms; goal <= 3x; {load()})")


if __name__ == "__main__":
    main()
