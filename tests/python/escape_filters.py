"""Filters that start processes on a worker. The module imports numpy, so its
filters name a requirement: their plans have a key, and a template once the
key is seen again. node() pickles this module by value."""

import numpy

# The ways a filter may start a process: plainly, in a process group of its
# own, in a session of its own.
STARTS = {
    "plain": {},
    "group": {"process_group": 0},
    "session": {"start_new_session": True},
}


class Where:
    """Its child's pid and parent pid."""

    _kind = "stateless"

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        import os

        return [float(os.getpid()), float(os.getppid()), float(numpy.float64(1.0))]


class Escapees:
    """Starts a `sleep 600` in each way of STARTS, writes its own pid and
    theirs to `mark` as JSON, and then, with `hang`, never returns."""

    _kind = "stateless"

    def __init__(self, mark, hang):
        self.mark = mark
        self.hang = hang

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        import json
        import os
        import subprocess
        import time

        pids = {"child": os.getpid()}
        for name, how in STARTS.items():
            pids[name] = subprocess.Popen(["sleep", "600"], **how).pid
        with open(self.mark + ".part", "w") as f:
            json.dump(pids, f)
        os.rename(self.mark + ".part", self.mark)
        while self.hang:
            time.sleep(1)
        return [1.0]
