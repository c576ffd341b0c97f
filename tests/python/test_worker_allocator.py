"""A program that serves a worker on a thread of its own process allocates
after `serve()` as before it: the worker's allocator choices are its own.
Counted in minor page faults (a block mapped afresh faults in its every
page; one reused from the allocator's arenas faults in none), never in time.
The program runs in a subprocess with a time-out and is killed at the end."""

import os
import textwrap

import pytest

from processes import HANG_DEADLINE
from served_worker import ServedWorker

# np.ones(262144): 2 MiB, 512 pages.
ARRAY_PAGES = 262144 * 8 // 4096
RUNS = 200

PROGRAM = textwrap.dedent("""
    import re, resource, threading, time, urllib.request
    import numpy as np
    from vorn import Worker

    def faults(runs):
        start = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        for _ in range(runs):
            a = np.ones(262144)
            del a
        return resource.getrusage(resource.RUSAGE_SELF).ru_minflt - start

    faults(10)  # the allocator's first blocks, numpy's own start
    before = faults({runs})
    w = Worker(**json.loads(sys.argv[1]))
    threading.Thread(target=w.serve, daemon=True).start()
    # Serving: the port of the start-up line in our standard error (a file)
    # answers "/health".
    deadline = time.monotonic() + {deadline}
    while True:
        assert time.monotonic() < deadline, "never served"
        with open("/proc/self/fd/2", errors="replace") as err:
            found = re.search(r"starting on port (\\d+)", err.read())
        if found:
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{{found.group(1)}}/health", timeout=5).read()
                break
            except OSError:
                pass
        time.sleep(0.05)
    after = faults({runs})
    print(f"FAULTS {{before}} {{after}}", file=sys.stderr, flush=True)
    threading.Event().wait()
""")


def test_serving_on_a_thread_leaves_the_process_allocation_as_it_was(tmp_path):
    pytest.importorskip("numpy")
    script = PROGRAM.format(runs=RUNS, deadline=HANG_DEADLINE)
    with ServedWorker(tmp_path, os.environ["PATH"], script=script, worker_id="w", cpus=1) as worker:
        before, after = map(int, worker.wait_for_line("FAULTS ").split()[1:])
    # While serve() fixed the whole process's mapping threshold, every run
    # mapped its array afresh: some 513 faults a run instead of none.
    assert after <= before + RUNS * ARRAY_PAGES // 10, (before, after)
