"""What the worker tests ask of processes that are not their own children:
whether one still runs, its parent, a signal to one, and a wait with a
time-out; and how long any test waits for an event at most.

Such a process can be reaped at any moment, also between two looks at it: its
/proc entry then vanishes before the open (FileNotFoundError) or between the
open and the read (ProcessLookupError), and a signal finds no process
(ProcessLookupError). Every one of those means it is gone."""

import os
import signal
import time

# How long a test waits for the event it checks (a line, a file, a process's
# end, an answer) before it calls the wait a hang, in seconds. It only
# catches a hang and is no timing: a wait ends as soon as its event comes,
# and a machine with every core kept busy by something else never reaches it.
HANG_DEADLINE = 600


def _stat_fields(pid):
    """The fields of `pid`'s /proc stat after its command name, or None once
    it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    # The command name, in parentheses, may itself hold ") ".
    return text.rsplit(")", 1)[1].split()


def running(pid):
    """Whether `pid` runs (a zombie waiting for its reaper does not)."""
    fields = _stat_fields(pid)
    return fields is not None and fields[0] != "Z"


def parent(pid):
    """The process id of `pid`'s parent, or None once `pid` is gone."""
    fields = _stat_fields(pid)
    return None if fields is None else int(fields[1])


def kill(pid, sig=signal.SIGKILL):
    """Sends `sig` to `pid`; one already reaped is left as it is."""
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def wait_for(predicate, timeout):
    """Whether `predicate` came true within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True
