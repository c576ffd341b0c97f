# The processes below a child, and its tie to the one above. Every process
# of the worker's that runs Python (fork server, template, plan child) is a
# child subreaper: a process that loses its parent below it is adopted by
# it, never by the system's init. Whoever ends a level ends what is below it
# first, so nothing a filter starts outlives its plan, whatever process
# group it put itself in. A process that starts a session of its own
# (setsid) is left alone, and so is what runs below it: a filter may start a
# service on purpose.
#
# The worker ends a tree too (host/src/process_tree.cpp), from outside: a
# child stuck in a filter, or stopped, runs none of this. It is written here
# as well because only a subreaper sees and reaps the orphans adopted below
# it (the worker is not their parent, nor a forked child's), and because a
# child whose parent is gone ends its tree with no worker left to do it.
#
# Owns the parent's pidfd and no process: each tree is stopped, listed and
# killed, and the children are reaped, before these functions return.
import os

_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36

# A pidfd of this process's parent, watched whenever it waits: by a template
# (its parent the fork server) from its poll loop, by a plan child (its
# parent the fork server, template or worker) while it waits for input.
_parent_fd = None


def _children_of(pid):
    """The children of `pid` (of every thread of it): a snapshot."""
    kids = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return kids
    for tid in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (pid, tid), "rb") as f:
                kids.extend(int(x) for x in f.read().split())
        except (OSError, ValueError):
            pass
    return kids


def _state_and_session(pid):
    """The one-letter state and the session id of `pid`; None when gone."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            data = f.read()
        fields = data[data.rindex(b")") + 2:].split()
        return fields[0].decode("ascii", "replace"), int(fields[3])
    except (OSError, ValueError, IndexError):
        return None


def _wait_stopped(pid, limit=0.2):
    """Until `pid` is stopped or ended (a stop is not instant), at most `limit` s."""
    import time

    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        seen = _state_and_session(pid)
        if seen is None or seen[0] in "TtZXx":
            return
        time.sleep(0.001)


def _end_tree(pid, sid):
    """Ends `pid` and every process below it in session `sid`: each is
    stopped before its children are listed, so none can start another
    unseen, and every signal goes through a pidfd, so no pid a process
    freed meanwhile is ever hit. A stopped process's children cannot be
    reaped, so their pids are theirs while they are listed."""
    import signal

    held = []
    todo = [pid]
    while todo:
        at = todo.pop()
        try:
            fd = os.pidfd_open(at)
        except OSError:
            continue
        seen = _state_and_session(at)
        if seen is None or seen[1] != sid or seen[0] in "ZXx":
            os.close(fd)
            continue
        held.append(fd)
        try:
            signal.pidfd_send_signal(fd, signal.SIGSTOP)
        except OSError:
            continue
        _wait_stopped(at)
        todo.extend(_children_of(at))
    for fd in held:
        try:
            signal.pidfd_send_signal(fd, signal.SIGKILL)
        except OSError:
            pass
        os.close(fd)


def _reap(pid, block):
    try:
        os.waitpid(pid, 0 if block else os.WNOHANG)
    except ChildProcessError:
        pass


def _end_descendants(keep=()):
    """Ends every process below this one in its session but `keep` (the
    children a fork server serves, ended their own way) and what is below
    them; reaps each, and the zombies of processes that ended before.
    Pass after pass: the children of an ended process come here as orphans,
    until a pass finds none. Runs only where no filter is waiting for a
    child of its own: at a plan's end, or as the process ends."""
    me = os.getpid()
    sid = os.getsid(0)
    for _ in range(64):
        ended = []
        for kid in _children_of(me):
            if kid in keep:
                continue
            seen = _state_and_session(kid)
            if seen is None:
                continue
            if seen[0] in "ZXx":
                _reap(kid, False)
            elif seen[1] == sid:
                _end_tree(kid, sid)
                ended.append(kid)
        if not ended:
            return
        for kid in ended:
            _reap(kid, True)


def _become_subreaper(libc):
    try:
        libc.prctl(_PR_SET_CHILD_SUBREAPER, 1)
    except Exception:
        pass


def _on_lost_parent(signum, frame):
    """A plan child whose parent (its fork server or template, or the worker
    for a child started directly) ended: what the filters started ends
    first, then the child."""
    _end_descendants()
    os._exit(1)


def tie_plan_child(parent):
    """tie_plan_child for a child the worker started itself."""
    import ctypes

    _tie_plan_child(ctypes.CDLL(None, use_errno=True), parent)


def _tie_plan_child(libc, parent):
    """Ties a plan child to `parent`: asks for SIGTERM when it ends, handled
    by ending everything below first (a SIGKILL would leave the filters'
    own processes running), and makes this process their subreaper. A
    parent that ended before the request leaves the child re-parented, and
    it ends at once."""
    import signal

    global _parent_fd
    _become_subreaper(libc)
    signal.signal(signal.SIGTERM, _on_lost_parent)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)
    _parent_fd = _open_parent_fd(parent)
    if os.getppid() != parent:
        _end_descendants()
        os._exit(1)


def _open_parent_fd(parent):
    """A pidfd of `parent`, or None where there are none. Opened before the
    caller checks that `parent` is still its parent: a pid freed meanwhile
    and given to a newcomer is then never watched in its place."""
    try:
        return os.pidfd_open(parent)
    except OSError:
        return None
