# The fork server: a process of the interpreter that imports nothing for the
# plans and forks plan children and templates on the worker's request, so
# that a plan never waits for an interpreter's start. It reaps what it forked
# and tells the worker each child's wait status; a template (template.py)
# serves the same requests with this code.
#
# It ends when the worker lets go of its socket, or when the worker is gone
# (a parent-death signal): in both cases after ending every child it forked
# and everything below each (process_tree.py).
import os
import sys

def _answer_fork(server, text, fd=None):
    """Sends one answer; False when the worker has gone."""
    import socket

    try:
        if fd is None:
            server.send(text)
        else:
            socket.send_fds(server, [text], [fd])
        return True
    except OSError:
        return False


# A fork request's largest size: a letter and, for a template, its modules.
_FORK_REQUEST_BYTES = 1 << 16

# The children of this serving process: pidfd -> (pid, status pipe, is a template).
_forked = {}

# How often a serving process looks for orphans it adopted (what a plan
# child that was killed had started), besides right after each reap.
_ORPHAN_SCAN_MS = 1000


def _known_pids():
    return {pid for pid, _, _ in _forked.values()}


def _end_forked():
    """Ends every child this process forked and everything below each (a
    template's own children and theirs too), stopped before it is listed,
    then whatever it adopted."""
    sid = os.getsid(0)
    for pid, _, _ in list(_forked.values()):
        _end_tree(pid, sid)
    _end_descendants()


def _on_parent_end(signum, frame):
    _end_forked()
    os._exit(0)


def _tie_to_parent(libc, parent):
    """Asks for SIGTERM when the parent ends (the worker, or the fork server
    of a template), handled by ending every child first: a parent-death
    SIGKILL would leave the children's own processes running. The loop of a
    serving process also watches its parent (the socket's close, a pidfd),
    which needs no signal handler to run."""
    import signal

    signal.signal(signal.SIGTERM, _on_parent_end)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)
    if os.getppid() != parent:
        _end_forked()
        os._exit(1)


def serve_forks(fd):
    """Serves the worker's requests for children on the socket `fd` until the
    worker lets go of it. Returns True in a new plan child (which then runs
    main()), False in the server at its end.

    It answers "R" once it is ready to fork. A request is "F" with three
    descriptors, the child's command pipe, reply pipe and status pipe: a
    fork of this interpreter, no filter loaded; or "T" and module names
    separated by blanks, with two descriptors, a socket and a status pipe: a
    template, a fork that imports those modules and then serves the same
    requests on that socket (see _become_template). The answer is "P<pid>"
    with the child's pidfd, or "E<text>" when the fork was refused. The
    server reaps its children and writes each one's wait status on its
    status pipe, so the worker knows how a child ended without being its
    parent; a plan child's process group is killed before it is reaped.

    It leads a process group of its own (the worker starts it so): a signal
    to the worker's group, a closed terminal's SIGHUP say, does not end it
    before it has ended its children. It imports nothing for the plans
    itself: a plan whose libraries have no template yet imports them in its
    own child."""
    import ctypes
    import signal
    import socket

    # A Ctrl-C in the worker's terminal reaches the whole process group: the
    # worker decides what ends, and a child gets its own handler back.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    libc = ctypes.CDLL(None, use_errno=True)
    _become_subreaper(libc)
    _tie_to_parent(libc, os.getppid())
    server = socket.socket(fileno=fd)
    if not _answer_fork(server, b"R"):
        return False
    return _serve(server, libc, None)


def _serve(server, libc, baseline):
    """The request loop of a fork server (`baseline` None) or of a template
    (`baseline` the descriptors it held before its imports)."""
    import select
    import socket

    me = os.getpid()
    poller = select.poll()
    poller.register(server.fileno(), select.POLLIN)
    if _parent_fd is not None:
        poller.register(_parent_fd, select.POLLIN)
    while True:
        events = poller.poll(_ORPHAN_SCAN_MS)
        if not events:
            _end_descendants(_known_pids())
        for ready, _ in events:
            if ready == _parent_fd:
                # Its fork server ended: so do its children, then it.
                _end_forked()
                os._exit(0)
            if ready != server.fileno():
                _reap_forked(poller, ready)
                # What a killed plan child started was adopted here.
                _end_descendants(_known_pids())
                continue
            try:
                message, fds, _, _ = socket.recv_fds(server, _FORK_REQUEST_BYTES, 3)
            except OSError:
                message, fds = b"", []
            if not message:
                for x in fds:
                    os.close(x)
                _end_forked()
                return False
            template = message[:1] == b"T"
            refusal = _fork_refusal(fds, 2 if template else 3, baseline)
            if refusal is not None:
                if not _refuse_fork(server, fds, refusal):
                    _end_forked()
                    return False
                continue
            _flush_all(libc)
            try:
                pid = os.fork()
            except OSError as e:
                if not _refuse_fork(server, fds, ("E" + str(e)).encode("utf-8", "replace")):
                    _end_forked()
                    return False
                continue
            if pid == 0:
                if template:
                    names = message[1:].decode("utf-8", "replace").split()
                    child_server, child_baseline = _become_template(server, fds, names, me, libc)
                    return _serve(child_server, libc, child_baseline)
                _become_forked_child(server, fds, me, libc)
                return True
            if not _hand_over_forked(server, poller, fds, pid, template):
                _end_forked()
                return False


def _flush_all(libc):
    """Nothing buffered before a fork is written twice, or on a child's reply pipe."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass
    libc.fflush(None)


def _reap_forked(poller, pidfd):
    """Reaps the forked child whose pidfd is ready, after killing what is
    left of its process group, and writes its wait status on its status pipe."""
    import signal
    import struct

    pid, status, template = _forked.pop(pidfd)
    poller.unregister(pidfd)
    if not template:
        # Its pid is not free before the reap, so the group is still its own.
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            pass
    _, raw = os.waitpid(pid, 0)
    try:
        os.write(status, struct.pack("=i", raw))
    except OSError:
        pass
    os.close(status)
    os.close(pidfd)


def _fork_refusal(fds, count, baseline):
    """The answer refusing a request that carries `fds`; None to fork."""
    if len(fds) != count:
        return b"Ea request carries %d descriptors" % count
    if baseline is not None:
        expected = set(fds)
        for pidfd, (_, status, _) in _forked.items():
            expected.update((pidfd, status))
        reason = _unsafe_to_fork(baseline, expected)
        if reason is not None:
            return ("U" + reason).encode("utf-8", "replace")
        return None
    # This interpreter has no thread of its own; one that has some (started
    # by a site hook, say) is not forked, and the worker starts its
    # children instead.
    threads = len(os.listdir("/proc/self/task"))
    if threads > 1:
        return b"Ethe server runs %d threads: it is not forked" % threads
    return None


def _refuse_fork(server, fds, text):
    """Closes a refused request's descriptors and answers `text`; False when
    the worker has gone."""
    for x in fds:
        os.close(x)
    return _answer_fork(server, text)


def _leave_server(server, own_status):
    """In a child just forked: lets go of the server's socket and of what the
    server holds for its other children."""
    global _parent_fd
    server.close()
    for pidfd, (_, other, _) in _forked.items():
        os.close(pidfd)
        os.close(other)
    _forked.clear()
    os.close(own_status)
    if _parent_fd is not None:
        os.close(_parent_fd)
        _parent_fd = None


def _become_forked_child(server, fds, me, libc):
    """In a plan child just forked: keeps only its own pipes, the command pipe
    as standard input and the reply pipe as standard output, leads a process
    group of its own, ties its life (and what its filters start) to its
    server's and draws random numbers of its own."""
    import signal

    commands, replies, status = fds
    _leave_server(server, status)
    # A group of its own: the worker's Ctrl-C is the worker's to handle.
    try:
        os.setpgid(0, 0)
    except OSError:
        pass
    os.dup2(commands, 0)
    os.dup2(replies, 1)
    os.close(commands)
    os.close(replies)
    _tie_plan_child(libc, me)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    # A template seeded numpy's global generator once, at import: every child
    # would draw the same numbers. (Python's random reseeds itself at a fork.)
    # Only a generator the template made is reseeded: numpy imports its
    # random module on first use (tens of milliseconds), seeded afresh then.
    random = sys.modules.get("numpy.random")
    if random is not None:
        try:
            random.seed()
        except Exception:
            pass


def _hand_over_forked(server, poller, fds, pid, template):
    """In the server after a fork: closes the child's ends, watches the child
    by its pidfd and sends the worker "P<pid>" with the pidfd; False when the
    worker has gone."""
    import select

    status = fds[-1]
    for x in fds[:-1]:
        os.close(x)
    # Also asked here, so that the group exists before the worker hears of
    # the child; a child already gone leaves nothing to group.
    try:
        os.setpgid(pid, pid)
    except OSError:
        pass
    try:
        pidfd = os.pidfd_open(pid)
    except OSError as e:
        # Without a pidfd the worker could only signal a bare pid.
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        os.close(status)
        return _answer_fork(server, ("E" + str(e)).encode("utf-8", "replace"))
    _forked[pidfd] = (pid, status, template)
    poller.register(pidfd, select.POLLIN)
    return _answer_fork(server, b"P%d" % pid, pidfd)
