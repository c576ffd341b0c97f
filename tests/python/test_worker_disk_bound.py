"""The worker's store never fills its disk, as a client sees it: uploads
and large outputs leave a tenth of the store's file system free, the least
recently stored values make room, and what still finds none is refused
with the worker's reason in the client's error, while the worker goes on.

What a plan needs is never removed to make room: its input from the moment
the plan is accepted (and an upload from its answer until its plan comes),
while an upload that only such values keep out is refused for now and sent
again by the client until it fits.

The bound is reached on a simulated file system of a few megabytes (the
serving program `vorn_worker_serve --store-disk-bytes`, as in
test_worker_server_peers.py), and, where the test may mount one (as root),
on a real tmpfs given to a worker served from Python as its TMPDIR."""

import os
import re
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from vorn import Graph

from disk_filters import ColumnSums, Gated, Large, TempWriter
from served_worker import ServedWorker
from test_worker_server_peers import TOOL, Worker

TIMEOUT = 30
WORKER_PATH = os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", "")

# The store's reason, as the worker words it; the client shows it after its own text.
NO_ROOM = (r"no room on the worker's disk: storing it needs \d+ bytes, {free} are free, and the worker's store "
           r"leaves {keep} free \(a tenth of its file system of {size} bytes\)")


def no_room(size, free):
    return NO_ROOM.format(free=free, keep=size // 10, size=size)


def ToolWorker(tmp, disk_bytes):
    """`vorn_worker_serve` whose store is bounded as if alone on a file system
    of `disk_bytes`; its children run this interpreter's python3."""
    return Worker(tmp, None, "--store-disk-bytes", str(disk_bytes), worker_id="disk", path=WORKER_PATH,
                  stderr=subprocess.DEVNULL)


needs_tool = pytest.mark.skipif(
    not TOOL.exists(), reason=f"C++ peer tool {TOOL} is not built (./scripts/test builds it; or set VORN_WORKER_SERVE)")


def graph_on(address, name, flt, fit_on=(1.0,)):
    """A graph of the one filter, fitted on the worker (its state is empty)."""
    g = Graph()
    g.node(name, flt)
    g.add_worker(address)
    g.fit(list(fit_on))
    return g


def stored_names(store):
    return sorted(p.name for p in store.iterdir())


def is_value_name(name):
    return re.fullmatch(r"[0-9a-f]{64}", name) is not None


@needs_tool
def test_an_upload_without_room_gives_the_worker_s_reason_and_the_worker_goes_on(tmp_path):
    size = 10_000_000
    with ToolWorker(tmp_path, size) as w:
        g = graph_on(w.address, "sums", ColumnSums(), [[1.0, 2.0]])
        # About 20 MB as JSON: more than the whole room.
        x = np.random.default_rng(1).random((500_000, 2))
        with pytest.raises(RuntimeError) as refused:
            g.forward(x)
        assert re.fullmatch("HTTP upload failed: 507 Insufficient Storage: upload refused: " + no_room(size, size),
                            str(refused.value)), str(refused.value)
        assert stored_names(w.store) == []
        # Within the room, it is stored and run.
        small = np.random.default_rng(2).random((200_000, 2))
        assert g.forward(small) == pytest.approx(small.sum(axis=0).tolist())
        assert all(is_value_name(n) for n in stored_names(w.store))


@needs_tool
def test_an_output_without_room_fails_its_plan_with_the_reason(tmp_path):
    size = 5_000_000
    with ToolWorker(tmp_path, size) as w:
        # About 12 MB as JSON: it would go by reference, and finds no room
        # (a fit's output as well as a forward's).
        g = Graph()
        g.node("large", Large(700_000))
        g.add_worker(w.address)
        with pytest.raises(RuntimeError) as failed:
            g.fit([1.0])
        assert re.fullmatch("remote: the plan's output could not be stored for download: " + no_room(size, size),
                            str(failed.value)), str(failed.value)
        assert stored_names(w.store) == []
        assert graph_on(w.address, "sums", ColumnSums(), [[1.0, 2.0]]).forward([[1.0, 2.0], [3.0, 4.0]]) == [4.0, 6.0]


@pytest.fixture
def small_tmpdir(tmp_path):
    """A tmpfs of 48 MiB as the worker's TMPDIR (served_worker puts it at
    tmp_path/"temp"); skipped where this process may not mount one."""
    temp = tmp_path / "temp"
    temp.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root; the bound is tested on a simulated disk above")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={48 << 20},mode=0700", "tmpfs", str(temp)],
                             capture_output=True, text=True, timeout=TIMEOUT)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield temp
    finally:
        subprocess.run(["umount", "-l", str(temp)], capture_output=True, timeout=TIMEOUT)


# What the issue saw: distinct large inputs on a worker whose TMPDIR is a
# small file system. Each is stored, run, and later makes room for the next;
# one larger than the room is refused with the reason; a filter's own
# temporary file still finds the tenth the store leaves free, and one
# larger than the disk fails its plan saying why, leaving nothing behind.
def test_a_small_tmpdir_takes_every_forward_and_refuses_with_the_reason(tmp_path, small_tmpdir):
    with ServedWorker(tmp_path, WORKER_PATH, worker_id="tmpfs") as w:
        w.health()
        address = f"ws://127.0.0.1:{w.port}"
        store = small_tmpdir / "vorn-uploads-tmpfs"
        g = graph_on(address, "sums", ColumnSums(), [[1.0, 2.0]])
        rng = np.random.default_rng(3)
        for _ in range(5):
            # About 19 MB as JSON: two fit at once, each later one takes the oldest's place.
            x = rng.random((500_000, 2))
            assert g.forward(x) == pytest.approx(x.sum(axis=0).tolist())
        assert 1 <= len(stored_names(store)) <= 2

        with pytest.raises(RuntimeError) as refused:
            g.forward(rng.random((1_500_000, 2)))
        assert re.match(r"HTTP upload failed: 507 Insufficient Storage: upload refused: no room on the worker's "
                        r"disk: storing it needs \d+ bytes, \d+ are free, and the worker's store leaves 5033164 "
                        r"free \(a tenth of its file system of 50331648 bytes\)$", str(refused.value)), \
            str(refused.value)

        assert graph_on(address, "spill", TempWriter(3_000_000)).forward([1.0]) == [3_000_000.0]
        with pytest.raises(RuntimeError) as full:
            graph_on(address, "spill", TempWriter(60_000_000)).forward([1.0])
        assert "No space left on device" in str(full.value)

        assert set(os.listdir(small_tmpdir)) <= {"vorn-uploads-tmpfs", "vorn-envs-tmpfs"}
        assert all(is_value_name(n) for n in stored_names(store))
        assert g.forward([[1.0, 2.0], [3.0, 4.0]]) == [4.0, 6.0]


def wait_until(condition, what, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"no {what} within {timeout} s"
        time.sleep(0.05)


# The case, in small: on a 48 MiB TMPDIR, a plan runs on one input of
# about 19 MB while a second client's plan waits behind it with its own; a
# third client's input finds no room but what those two take. Nothing they
# need is removed: the third upload is refused for now (the worker says so
# in its log) and its client sends it again until the first plan has ended,
# and every call gets its right answer.
def test_a_plan_waiting_behind_another_keeps_its_input(tmp_path, small_tmpdir):
    started, gate = tmp_path / "started", tmp_path / "gate"
    with ServedWorker(tmp_path, WORKER_PATH, worker_id="tmpfs") as w:
        w.health()
        address = f"ws://127.0.0.1:{w.port}"
        store = small_tmpdir / "vorn-uploads-tmpfs"
        graphs = [graph_on(address, "held", Gated(str(started), str(gate)), [[1.0, 2.0]]),
                  graph_on(address, "sums", ColumnSums(), [[1.0, 2.0]]),
                  graph_on(address, "sums", ColumnSums(), [[1.0, 2.0]])]
        rng = np.random.default_rng(5)
        inputs = [rng.random((500_000, 2)) for _ in graphs]
        results = [None] * len(graphs)

        def call(i):
            try:
                results[i] = graphs[i].forward(inputs[i])
            except Exception as e:  # noqa: BLE001 - the test reports what each call ended with
                results[i] = e

        calls = [threading.Thread(target=call, args=(i,), daemon=True) for i in range(len(graphs))]
        try:
            calls[0].start()
            wait_until(started.exists, "running plan")
            calls[1].start()
            wait_until(lambda: sum(map(is_value_name, stored_names(store))) == 2, "second upload in the store")
            first_two = set(stored_names(store))
            calls[2].start()
            # The third upload is answered: refused for now (or, were the
            # waiting plan's input not held, stored in its place).
            wait_until(lambda: any("Upload refused: no room on the worker's disk" in line for line in w.stderr_lines())
                       or not set(filter(is_value_name, stored_names(store))) <= first_two,
                       "answer to the third upload")
        finally:
            gate.touch()
            for c in calls:
                c.join(4 * TIMEOUT)
        for i, x in enumerate(inputs):
            assert not isinstance(results[i], Exception), f"call {i}: {results[i]}"
            assert results[i] == pytest.approx(x.sum(axis=0).tolist()), f"call {i}"
