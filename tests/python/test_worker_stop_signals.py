"""SIGTERM and SIGHUP stop Worker.serve() as Ctrl-C does: the clients of
running plans and streams are told "worker shutting down", children and
environment builds are ended and what a build made is removed; then the
process ends by the signal, as a supervisor expects. serve() takes over only
the signals left at their default, and only on the main thread: a worker under
nohup keeps ignoring SIGHUP, a program's own handler stays its own, and when
serve() returns the process handles signals as before. Every wait is bounded."""

import os
import shutil
import signal
import sys
import textwrap
import time

import pytest

from vorn import Graph

from hung_clients import BUILDING_CLIENT, end_client, hung_client, seconds_until_gone, start_client
from offline_python import HANGING_PIP, OfflinePython
from remote_filters import Mean
from served_worker import ServedWorker
from processes import HANG_DEADLINE

WORKER_PATH = os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", "")

STOP_SIGNALS = [pytest.param(signal.SIGTERM, id="SIGTERM"), pytest.param(signal.SIGHUP, id="SIGHUP")]


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


@pytest.mark.parametrize("sig", STOP_SIGNALS)
def test_a_stop_signal_answers_running_work_ends_the_build_and_then_the_worker(tmp_path, sig):
    # A stream whose chunk hangs, a plan whose filter hangs, and a fit whose
    # environment is being built (its pip never ends by itself).
    tools = OfflinePython(tmp_path, pip_script=HANGING_PIP)
    clients = []
    try:
        with ServedWorker(tmp_path, tools.path, worker_id="w") as worker:
            worker.health()
            # The stream first: a stream starts only once no plan holds the worker.
            stream, stream_child = hung_client(tmp_path, worker, "stream", name="stream")
            clients.append(stream)
            plan, plan_child = hung_client(tmp_path, worker, "dispatch", name="plan")
            clients.append(plan)
            building = start_client(BUILDING_CLIENT, f"ws://127.0.0.1:{worker.port}")
            clients.append(building)
            wait_for(lambda: tools.pip_pids(), 60, "the environment build never reached pip")
            worker.proc.send_signal(sig)
            # Killed by the signal, as without a handler (143 in a shell for SIGTERM).
            assert worker.proc.wait(HANG_DEADLINE) == -sig, worker.stderr_lines()
            said = [client.communicate(timeout=HANG_DEADLINE)[0] for client in clients]
    finally:
        for client in clients:
            end_client(client)
    # Told, instead of "worker closed without result".
    for out in said:
        assert out.startswith("failed:") and "worker shutting down" in out, said
    for pid in [stream_child, plan_child, *tools.pip_pids()]:
        assert seconds_until_gone(pid, 30) is not None, pid
    # The build was given up and what it had made removed: an environment
    # built halfway is never left for a later worker to find.
    envs = worker.temp / "vorn-envs-w"
    assert sorted(p.name for p in envs.iterdir()) == []


def test_a_worker_under_nohup_serves_on_through_sighup(tmp_path):
    with ServedWorker(tmp_path, WORKER_PATH, launcher=[shutil.which("nohup")], worker_id="w") as worker:
        worker.health()
        worker.proc.send_signal(signal.SIGHUP)
        g = Graph()
        g.node("mean", Mean())
        g.add_worker(f"ws://127.0.0.1:{worker.port}")
        g.fit([1.0, 2.0, 6.0])
        assert g.forward([3.0]) == [0.0]
        assert worker.health() == 200
        worker.proc.send_signal(signal.SIGTERM)
        # Ended by SIGTERM: a SIGHUP taken as a stop would have ended it first.
        assert worker.proc.wait(HANG_DEADLINE) == -signal.SIGTERM, worker.stderr_lines()


OWN_HANDLER = textwrap.dedent(
    """
    import signal
    from vorn import Worker

    def stop(signum, frame):
        print("own handler", flush=True, file=sys.stderr)
        sys.exit(7)

    signal.signal(signal.SIGTERM, stop)
    Worker(**json.loads(sys.argv[1])).serve()
    """
)


def test_a_programs_own_sigterm_handler_stays_its_own(tmp_path):
    with ServedWorker(tmp_path, WORKER_PATH, script=OWN_HANDLER, worker_id="w") as worker:
        worker.health()
        worker.proc.send_signal(signal.SIGTERM)
        # Its handler ran in serve() (which stopped, as for Ctrl-C) and its
        # SystemExit ended the program.
        assert worker.proc.wait(HANG_DEADLINE) == 7, worker.stderr_lines()
        assert "own handler" in worker.stderr_lines()


# Serves on the main thread or on another; Ctrl-C ends it (or the program)
# and the program then says whether its signal handling is as before serve().
SERVE_AND_COMPARE = textwrap.dedent(
    """
    import os, signal, threading, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from vorn import Worker

    def handling():
        # The kernel's caught and ignored masks of the standard signals (the
        # C library takes real-time ones for itself once threads start).
        with open("/proc/self/status") as f:
            kernel = sorted((line.split()[0], int(line.split()[1], 16) & 0x7FFFFFFF)
                            for line in f if line.startswith(("SigCgt:", "SigIgn:")))
        return kernel, [signal.getsignal(s) for s in (signal.SIGTERM, signal.SIGHUP)]

    before = handling()
    worker = Worker(**json.loads(sys.argv[1]))
    try:
        if ON_THREAD:
            threading.Thread(target=worker.serve, daemon=True).start()
            while True:
                time.sleep(0.05)
        worker.serve()
    except KeyboardInterrupt:
        after = handling()
        print("as before" if after == before else f"changed: {before} -> {after}", file=sys.stderr, flush=True)
        # A serve() still running on its thread is not waited for.
        os._exit(0)
    """
)


def caught_signals(pid):
    """The signals whose disposition in process `pid` is a handler."""
    with open(f"/proc/{pid}/status") as f:
        mask = int(next(line for line in f if line.startswith("SigCgt:")).split()[1], 16)
    return {s for s in (signal.SIGTERM, signal.SIGHUP) if mask & (1 << (s - 1))}


@pytest.mark.parametrize("on_thread, caught", [
    pytest.param(False, {signal.SIGTERM, signal.SIGHUP}, id="main-thread"),
    # Signals belong to the program's main thread: a worker served beside
    # it leaves them alone.
    pytest.param(True, set(), id="other-thread"),
])
def test_serve_handles_stop_signals_only_while_it_runs_on_the_main_thread(tmp_path, on_thread, caught):
    script = f"ON_THREAD = {on_thread}\n" + SERVE_AND_COMPARE
    with ServedWorker(tmp_path, WORKER_PATH, script=script, worker_id="w") as worker:
        worker.health()
        assert caught_signals(worker.proc.pid) == caught
        worker.proc.send_signal(signal.SIGINT)
        assert worker.proc.wait(HANG_DEADLINE) == 0, worker.stderr_lines()
        assert "as before" in worker.stderr_lines(), worker.stderr_lines()
