"""Threads that could deadlock or crash the interpreter at exit. Each case
runs in a fresh interpreter with a time-out; a clean exit and a quiet standard
error are the pass condition."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import vorn
from processes import HANG_DEADLINE

PACKAGE_ROOT = str(Path(vorn.__file__).parent.parent)
HERE = str(Path(__file__).resolve().parent)

PRELUDE = """
import sys, threading, time
from vorn import Graph

class Slow:
    _kind = "stateless"
    def __init__(self, k, pause):
        self.k = k
        self.pause = pause
    def fit(self, x, y):
        return None
    def forward(self, x, state):
        time.sleep(self.pause)
        return [v * self.k for v in x]

def fan_out(n, pause):
    g = Graph()
    g.node("src", Slow(1, 0.0))
    for k in range(n):
        g.node(f"b{k}", Slow(k, pause))
        g.edge("src", f"b{k}")
    return g
"""


def run_script(body, timeout=HANG_DEADLINE, before=""):
    script = textwrap.dedent(before) + PRELUDE + textwrap.dedent(body)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (PACKAGE_ROOT, HERE, env.get("PYTHONPATH", "")) if p)
    proc = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout, env=env
    )
    return proc


# What a busy machine may rightly add to standard error: a callback whose
# thread is starved falls more than 256 events behind, and its registration
# ends saying so. The forwards themselves are not affected.
FELL_BEHIND = "Event callback registration ended: it fell behind and lost "


def assert_clean(proc, stdout=None, may_fall_behind=False):
    assert proc.returncode == 0, proc.stderr
    lines = proc.stderr.splitlines()
    if may_fall_behind:
        lines = [line for line in lines if not line.startswith(FELL_BEHIND)]
    assert lines == [], proc.stderr
    if stdout is not None:
        assert proc.stdout.strip() == stdout


def test_exit_with_idle_event_thread_and_live_graph():
    proc = run_script(
        """
        g = fan_out(2, 0.0)
        g.on_event(lambda e: None)
        g.fit([1.0])
        print("done")
        """
    )
    assert_clean(proc, "done")


def test_exit_while_callback_is_running():
    proc = run_script(
        """
        g = fan_out(3, 0.0)
        entered = threading.Event()
        def cb(e):
            entered.set()
            time.sleep(0.2)
        g.on_event(cb)
        g.fit([1.0])
        print(g.forward([2.0]))
        # A callback runs, and more events wait behind it.
        assert entered.wait(30)
        """
    )
    assert_clean(proc, "[0.0]")


def test_exit_while_daemon_threads_run_parallel_branches():
    # Branch threads keep entering Python while the interpreter exits.
    proc = run_script(
        """
        g = fan_out(8, 0.001)
        g.fit([1.0])
        # Three threads of forwards may outrun the callback, whose registration
        # then ends with an error line on "vorn"; that line is not what this
        # test looks for on stderr.
        import logging
        logging.getLogger("vorn").addHandler(logging.NullHandler())
        g.on_event(lambda e: None)
        def forwards():
            g.forward([1.0])
            started.wait(30)
            for _ in range(100000):
                g.forward([1.0])
        # Leaves once every thread has made its first call: it leaves while they run.
        started = threading.Barrier(4)
        for _ in range(3):
            threading.Thread(target=forwards, daemon=True).start()
        started.wait(30)
        print("leaving")
        """
    )
    assert_clean(proc, "leaving")


def test_exit_while_daemon_threads_run_chains():
    # A chain without listeners runs holding the lock from call to call.
    proc = run_script(
        """
        def chain():
            g = Graph()
            ids = [g.node(Slow(1, 0.0)) for _ in range(20)]
            for a, b in zip(ids, ids[1:]):
                g.edge(a, b)
            g.fit([1.0])
            return g
        def forwards(g):
            g.forward([1.0])
            started.wait(30)
            for _ in range(100000):
                g.forward([1.0])
        # Leaves once every thread has made its first call: it leaves while they run.
        started = threading.Barrier(4)
        for _ in range(3):
            threading.Thread(target=forwards, args=(chain(),), daemon=True).start()
        started.wait(30)
        print("leaving")
        """
    )
    assert_clean(proc, "leaving")


def test_a_chain_holding_the_lock_when_exit_begins_stops_without_an_error():
    # A daemon thread is between two filters of a chain, holding the lock,
    # after vorn's exit hook has run: it stops there, as Python stops its
    # daemon threads, instead of failing its forward. Exit handlers run last
    # registered first, so this one, registered before vorn is imported,
    # runs after vorn's and lets the chain go on only then.
    proc = run_script(
        before="""
        import atexit, sys, threading
        # Kept on a module, which filters are pickled referring to, not with.
        threading.hook_ran = threading.Event()
        threading.first_returned = threading.Event()
        failed = threading.Event()
        def after_vorn_hook():
            threading.hook_ran.set()
            assert threading.first_returned.wait(30)
            # A forward that fails says so before this handler ends.
            failed.wait(2)
        atexit.register(after_vorn_hook)
        """,
        body="""
        class First(Slow):
            def forward(self, x, state):
                if threading.chain_started.is_set():
                    assert threading.hook_ran.wait(30)
                    threading.first_returned.set()
                return x
        g = Graph()
        g.edge(g.node(First(1, 0.0)), g.node(Slow(1, 0.0)))
        threading.chain_started = threading.Event()
        g.fit([1.0])
        def forward():
            try:
                g.forward([1.0])
            except BaseException as e:
                print("forward failed:", repr(e), file=sys.stderr, flush=True)
                failed.set()
        threading.chain_started.set()
        threading.Thread(target=forward, daemon=True).start()
        print("leaving")
        """,
    )
    assert_clean(proc, "leaving")


def test_other_threads_run_while_a_chain_filter_waits_for_them():
    proc = run_script(
        """
        # Kept on a module, which filters are pickled referring to, not with.
        threading.chain_done = threading.Event()

        class Starts:
            _kind = "stateless"
            def fit(self, x, y):
                return None
            def forward(self, x, state):
                threading.chain_done.clear()
                threading.Thread(target=threading.chain_done.set).start()
                return x

        class Waits:
            _kind = "stateless"
            def fit(self, x, y):
                return None
            def forward(self, x, state):
                assert threading.chain_done.wait(20)
                return x

        g = Graph()
        g.edge(g.node(Starts()), g.node(Waits()))
        g.fit([1.0])
        print(g.forward([2.0]))
        """
    )
    assert_clean(proc, "[2.0]")


def test_exit_while_daemon_threads_fit():
    proc = run_script(
        """
        class Trains(Slow):
            def fit(self, x, y):
                return {"n": sum(range(2000))}
        g = Graph()
        for k in range(6):
            g.node(f"t{k}", Trains(k, 0.0))
        g.on_event(lambda e: None)
        def loop():
            i = 0
            while True:
                i += 1
                try:
                    g.fit([float(i)])
                except RuntimeError:
                    pass  # another thread holds the graph
                if i == 1:
                    started.wait(30)
        # Leaves once every thread has made its first call: it leaves while they run.
        started = threading.Barrier(4)
        for _ in range(3):
            threading.Thread(target=loop, daemon=True).start()
        started.wait(30)
        print("leaving")
        """
    )
    assert_clean(proc, "leaving", may_fall_behind=True)


def test_exit_after_graph_dropped_with_callback_referring_to_nothing():
    proc = run_script(
        """
        for _ in range(20):
            g = fan_out(2, 0.0)
            g.on_event(lambda e: None)
            g.fit([1.0])
            del g
        print("ok")
        """
    )
    assert_clean(proc, "ok")


def test_forward_from_many_threads_with_callbacks_does_not_deadlock():
    proc = run_script(
        """
        g = fan_out(4, 0.001)
        g.fit([1.0])
        seen = []
        g.on_event(lambda e: seen.append(e["event_type"]))
        results = []
        def work():
            for _ in range(20):
                results.append(g.forward([2.0]))
        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads: t.start()
        for t in threads: t.join()
        assert all(r == [0.0] for r in results), results[:3]
        print(len(results))
        """,
        timeout=HANG_DEADLINE,
    )
    assert_clean(proc, "80", may_fall_behind=True)


def test_callback_calling_forward_on_the_same_graph():
    proc = run_script(
        """
        g = fan_out(2, 0.0)
        g.fit([1.0])
        nested = []
        done = threading.Event()
        def cb(e):
            if e["event_type"] == "NodeCompleted" and not nested:
                nested.append(g.forward([3.0]))
                done.set()
        g.on_event(cb)
        g.forward([1.0])
        assert done.wait(30)
        print(nested[0])
        """
    )
    assert_clean(proc, "[0.0]")


def test_keyboard_interrupt_in_filter_propagates_not_a_hang():
    proc = run_script(
        """
        class Interrupts(Slow):
            def forward(self, x, state):
                raise KeyboardInterrupt("from the filter")
        g = Graph()
        g.node(Interrupts(1, 0))
        try:
            g.fit([1.0])
        except KeyboardInterrupt as err:
            print("interrupted:", err)
        """
    )
    assert_clean(proc, "interrupted: from the filter")


def test_forward_from_an_exit_handler_neither_hangs_nor_crashes():
    # Registered before the module's own exit hook, so it runs after it; a
    # chain runs on the calling thread, which still holds the lock.
    proc = subprocess.run(
        [
            sys.executable,
            "-c",
            textwrap.dedent(
                """
                import atexit
                def late():
                    g = fan_out(3, 0.0)
                    g.fit([1.0])
                    try:
                        print(g.forward([2.0]))
                    except RuntimeError as err:
                        print("refused:", err)
                    chain = Graph()
                    chain.node(Slow(5, 0.0))
                    chain.fit([1.0])
                    print(chain.forward([2.0]))
                atexit.register(late)
                """
            )
            + PRELUDE,
        ],
        capture_output=True,
        text=True,
        timeout=HANG_DEADLINE,
        env={**os.environ, "PYTHONPATH": os.pathsep.join((PACKAGE_ROOT, HERE, os.environ.get("PYTHONPATH", "")))},
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    lines = proc.stdout.strip().splitlines()
    # Branch threads may no longer enter the interpreter: a clear refusal.
    assert lines[0] == "refused: the Python interpreter is shutting down"
    assert lines[1] == "[10.0]"
