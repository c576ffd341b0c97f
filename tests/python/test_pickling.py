"""No object of the module has a pickled form: pickling or copying one raises
TypeError "cannot pickle '<class>' object" at every protocol, for objects made
normally and for objects made without __init__, instead of ending the
interpreter. Run in a child so that an abort fails the test instead of the run."""

import subprocess
import sys
from processes import HANG_DEADLINE

PROBE = r"""
import copy, pickle
from vorn import _vorn

class SubGraph(_vorn.Graph):
    pass

MAKERS = {
    "Graph": lambda: _vorn.Graph(),
    "Study": lambda: _vorn.Study("s", [], "grid", 1, []),
    "Worker": lambda: _vorn.Worker(port=0, token="t"),
    "SubGraph": lambda: SubGraph(),
}
ACTIONS = [(f"dumps{p}", lambda o, p=p: pickle.dumps(o, protocol=p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
ACTIONS += [("__reduce__", lambda o: o.__reduce__()), ("__reduce_ex__", lambda o: o.__reduce_ex__(2)),
            ("copy", copy.copy), ("deepcopy", copy.deepcopy)]

for name, make in MAKERS.items():
    cls = type(make())
    for made, obj in (("init", make()), ("new", cls.__new__(cls))):
        for action, act in ACTIONS:
            try:
                act(obj)
                outcome = "no error"
            except TypeError as e:
                outcome = str(e)
            except Exception as e:
                outcome = f"{type(e).__name__}: {e}"
            print(name, made, action, outcome, sep="|", flush=True)
"""


def test_every_class_refuses_pickling_and_copying_at_every_protocol():
    done = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True, timeout=HANG_DEADLINE)
    assert done.returncode == 0, done.stderr[-2000:]
    rows = [line.split("|") for line in done.stdout.splitlines()]
    # 4 classes x 2 ways of making x (protocols 0..5 and four more calls)
    assert len(rows) == 4 * 2 * 10
    wrong = [row for row in rows if row[3] != f"cannot pickle '{row[0]}' object"]
    assert wrong == []
