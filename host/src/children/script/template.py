# A template: a process forked from a fork server that imports the modules a
# key's plans imported, then serves fork requests as its fork server does
# (fork_server.py), so that the key's later plans start with those imports
# done. It is forked from only while that is safe: one thread, and no
# descriptor its imports opened.
#
# It ends with its fork server (a pidfd it watches, a parent-death signal),
# when the worker lets go of its socket, or at once after answering "U" when
# its imports left it unsafe to fork from; in each case after ending every
# child forked from it and what is below them.
import os
import sys

# Settings read by a library's allocator as it loads, which keep the
# allocator from starting a thread of its own: a template with such a thread
# is never forked from. Set as this program starts, before a filter or a
# template imports anything, in every process of it (the children of a fork
# server or template inherit them). A value set for the worker is kept with
# ours after it: of a setting given twice, the later one holds.
_ALLOCATOR_SETTINGS = (
    # pyarrow's jemalloc, which pandas loads where pyarrow is installed: its
    # background thread returns freed pages to the system, which jemalloc
    # otherwise does as memory is allocated and freed.
    ("JE_ARROW_MALLOC_CONF", "background_thread:false"),
)


def _keep_allocators_threadless():
    for name, setting in _ALLOCATOR_SETTINGS:
        value = os.environ.get(name, "")
        if not value.endswith(setting):
            os.environ[name] = value + "," + setting if value else setting


_keep_allocators_threadless()


def _open_fds():
    """The descriptors this process holds (not the one its listing used)."""
    held = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            os.readlink("/proc/self/fd/" + name)
        except OSError:
            continue  # the listing's own, closed by now
        held.add(int(name))
    return held


def _unsafe_to_fork(baseline, expected):
    """Why a template must not be forked from, None when it may: a fork
    copies only the forking thread (a lock another thread held stays held in
    the child, and an OpenMP pool never comes back), and a descriptor opened
    at import would be shared by every child."""
    threads = len(os.listdir("/proc/self/task"))
    if threads > 1:
        return "it runs %d threads after its imports (a library's own thread or pool)" % threads
    extra = sorted(_open_fds() - baseline - expected)
    if extra:
        named = []
        for fd in extra[:4]:
            try:
                named.append("%d (%s)" % (fd, os.readlink("/proc/self/fd/%d" % fd)))
            except OSError:
                named.append(str(fd))
        return "its imports opened descriptors: " + ", ".join(named)
    return None


def _become_template(server, fds, names, me, libc):
    """In a template just forked: imports `names` (what it prints goes to
    standard error), lets the libraries' fork handlers stop their thread
    pools with one throwaway fork, and answers "R" on its own socket when it
    may be forked from, else "U<why>" and ends. Returns the socket and the
    descriptors it held before its imports."""
    import importlib
    import socket
    import warnings

    global _parent_fd
    sock, status = fds
    _leave_server(server, status)
    # A group of its own, as its fork server's: it ends with that server,
    # after its children, not with a signal to the worker's group.
    try:
        os.setpgid(0, 0)
    except OSError:
        pass
    _become_subreaper(libc)
    _parent_fd = _open_parent_fd(me)
    _tie_to_parent(libc, me)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    baseline = _open_fds()
    for name in names:
        if not _MODULE_NAME.match(name):
            continue
        try:
            importlib.import_module(name)
        except (Exception, SystemExit):
            pass
    _flush_all(libc)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    own = socket.socket(fileno=sock)
    reason = _unsafe_to_fork(baseline, set())
    if reason is not None:
        _answer_fork(own, ("U" + reason).encode("utf-8", "replace"))
        os._exit(0)
    _answer_fork(own, b"R")
    return own, baseline
