"""Clients of a served worker whose work never ends by itself, each in a
child process: a plan or a stream whose filter hangs (and writes its process
id to a mark file once it has started), and a fit waiting for its
environment's build. Every wait has a time-out."""

import select
import subprocess
import sys
import textwrap
import time

from processes import HANG_DEADLINE, running

HUNG_CLIENT = textwrap.dedent(
    """
    import signal, sys, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from vorn import Graph

    class Hang:
        _kind = "stateless"

        def __init__(self, mark):
            self.mark = mark

        def fit(self, x, y):
            return {}

        def forward(self, x, state):
            # Writes its process id, then never returns while its parent lives
            # (the fit's own forward of one value returns).
            import os, time
            if len(x) > 1:
                with open(self.mark, "w") as f:
                    f.write(str(os.getpid()))
                parent = os.getppid()
                while os.getppid() == parent:
                    time.sleep(0.1)
            return x

    g = Graph()
    g.node("hang", Hang(sys.argv[3]))
    g.add_worker(sys.argv[1])
    g.fit([1.0])
    print("calling", flush=True)
    try:
        if sys.argv[2] == "stream-queued":
            # A hundred rows in ten chunks, sent at once: the rest wait behind chunk 0.
            g.forward([[float(i)] for i in range(100)], stream=True, chunk_size=10)
        else:
            g.forward([1.0, 2.0], stream=sys.argv[2] == "stream")
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
        sys.exit(0)
    except Exception as e:
        print("failed:", str(e).replace("\\n", " "), flush=True)
        sys.exit(0)
    print("returned", flush=True)
    sys.exit(1)
    """
)

# A fit whose filter's module names an installed package (cloudpickle), so
# that its plan needs an environment built for it.
BUILDING_CLIENT = textwrap.dedent(
    """
    import sys
    import cloudpickle
    from vorn import Graph

    class Keep:
        def fit(self, x, y=None):
            return {}

        def forward(self, x, state):
            return x

    g = Graph()
    g.node("keep", Keep())
    g.add_worker(sys.argv[1])
    print("calling", flush=True)
    try:
        g.fit([1.0])
    except Exception as e:
        print("failed:", str(e).replace("\\n", " "), flush=True)
        sys.exit(0)
    print("returned", flush=True)
    sys.exit(1)
    """
)


def read_line(proc, timeout):
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    return proc.stdout.readline().strip() if ready else None


def start_client(code, *args):
    """A client child running `code` with `args`, once it says "calling"."""
    proc = subprocess.Popen([sys.executable, "-c", code, *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert read_line(proc, 60) == "calling"
    except BaseException:
        end_client(proc)
        raise
    return proc


def end_client(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait(HANG_DEADLINE)


def hung_client(tmp_path, worker, mode, name="hung"):
    """A client whose remote filter hangs; returns it and its filter's process id."""
    mark = tmp_path / f"{name}-pid"
    proc = start_client(HUNG_CLIENT, f"ws://127.0.0.1:{worker.port}", mode, mark)
    try:
        deadline = time.monotonic() + HANG_DEADLINE
        while not (mark.exists() and mark.read_text()):
            assert time.monotonic() < deadline, "the filter never started"
            assert proc.poll() is None, proc.communicate()
            time.sleep(0.05)
    except BaseException:
        end_client(proc)
        raise
    return proc, int(mark.read_text())


def seconds_until_gone(pid, limit):
    start = time.monotonic()
    while running(pid):
        if time.monotonic() - start > limit:
            return None
        time.sleep(0.01)
    return time.monotonic() - start
