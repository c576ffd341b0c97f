"""Fit and forward of graphs on a real worker served from Python in another
process: results and states come back, non-chain graphs run as they do
locally, the worker is chosen by target tag, and failures arrive as
RuntimeError texts."""

import importlib.util
import os
import re
import socket
import sys
import threading
import time

import numpy as np
import pytest

from vorn import Graph

from remote_filters import Broken, BrokenOnLarge, CountRows, HeldFit, Mean, Merge, Recorder, Scale, ScaleRows
from served_worker import ServedWorker
from processes import HANG_DEADLINE

WORKER_PATH = os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", "")


@pytest.fixture(scope="module")
def worker(tmp_path_factory):
    with ServedWorker(tmp_path_factory.mktemp("worker"), WORKER_PATH, worker_id="remote-tests",
                      tags=["gpu"]) as w:
        w.health()
        w.address = f"ws://127.0.0.1:{w.port}"
        yield w


@pytest.fixture(scope="module")
def secured(tmp_path_factory):
    with ServedWorker(tmp_path_factory.mktemp("secured"), WORKER_PATH, worker_id="secured",
                      token="sesame") as w:
        w.health()
        w.address = f"ws://127.0.0.1:{w.port}"
        yield w


def closed_address():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"ws://127.0.0.1:{s.getsockname()[1]}"


def diamond(add_workers=()):
    g = Graph()
    g.node("a", Scale(2.0))
    g.node("b", Scale(3.0))
    g.node("c", Scale(5.0))
    g.node("m", Merge())
    for src, dst in [("a", "b"), ("a", "c"), ("b", "m"), ("c", "m")]:
        g.edge(src, dst)
    for address in add_workers:
        g.add_worker(address)
    return g


def test_remote_fit_brings_states_back(worker):
    g = Graph()
    g.node("mean", Mean())
    g.add_worker(worker.address)
    assert g.fit([1.0, 2.0, 3.0, 6.0]) is None
    assert repr(g).endswith("fitted=true)")
    assert g.forward([4.0, 5.0]) == [1.0, 2.0]
    # A local node added now makes forward local: it runs on the state the worker sent back.
    g.node("local", Scale(1.0), target="local")
    g.edge("mean", "local")
    assert g.forward([4.0, 5.0]) == [1.0, 2.0]


def test_non_chain_graph_runs_remotely_as_locally(worker):
    local = diamond()
    local.fit([1.0, 2.0])
    remote = diamond([worker.address])
    remote.fit([1.0, 2.0])
    # a: x*2; b: a*3; c: a*5; m: 1*b + 2*c
    assert remote.forward([1.0, 2.0]) == local.forward([1.0, 2.0]) == [26.0, 52.0]


def test_non_chain_graph_streams_as_it_runs_locally(worker):
    local = diamond()
    local.fit([1.0, 2.0])
    remote = diamond([worker.address])
    remote.fit([1.0, 2.0])
    # Each chunk runs through the whole graph: the merge sees both branches.
    assert remote.forward([1.0, 2.0, 3.0], stream=True, chunk_size=2) == local.forward([1.0, 2.0, 3.0])


def test_fan_out_returns_the_first_leaf_as_locally(worker):
    # Leaves "z" then "b" in node order; the plan runs "b" first.
    def fan_out(add_workers=()):
        g = Graph()
        g.node("a", Scale(2.0))
        g.node("z", Scale(3.0))
        g.node("b", Scale(5.0))
        g.edge("a", "z")
        g.edge("a", "b")
        for address in add_workers:
            g.add_worker(address)
        return g

    local = fan_out()
    local.fit([1.0, 2.0])
    remote = fan_out([worker.address])
    remote.fit([1.0, 2.0])
    assert remote.forward([1.0, 2.0]) == local.forward([1.0, 2.0]) == [6.0, 12.0]


def test_streamed_forward_completes(worker):
    g = Graph()
    g.node("s", Scale(10.0))
    g.add_worker(worker.address)
    g.fit([1.0])
    # A worker's stages take each chunk on its own and answer it as it goes; the
    # stream's end carries an output only when chunk outputs are kept for it.
    assert g.forward([1.0, 2.0, 3.0], stream=True, chunk_size=2) in (None, [10.0, 20.0, 30.0])


def test_a_node_forced_local_keeps_a_stream_local(worker, tmp_path):
    log = tmp_path / "ran"

    def graph(add_workers=()):
        g = Graph()
        g.node("mean", Mean())
        g.node("here", Recorder(str(log)), target="local")
        g.edge("mean", "here")
        for address in add_workers:
            g.add_worker(address)
        g.fit([1.0, 2.0, 6.0])
        return g

    x = [3.0, 4.0, 9.0, 1.0, 2.0]
    local = graph().forward(x)
    g = graph([worker.address])
    log.unlink()
    # The stream flag is ignored, as without a worker: one call, in this
    # process, on the whole input; on the worker it was a call per chunk.
    assert g.forward(x, stream=True, chunk_size=2) == local == [0.0, 1.0, 6.0, -2.0, -1.0]
    assert log.read_text().splitlines() == [f"{os.getpid()} 5"]


def test_a_filter_that_raises_names_its_path_and_keeps_the_workers_words(worker):
    # A plain call fails with "remote: ", a stream with "stream error: ";
    # after either start comes the worker's text, the same on both paths.
    g = Graph()
    g.node("s", BrokenOnLarge())
    g.add_worker(worker.address)
    g.fit([1.0])
    first_lines = []
    for stream in (False, True):
        with pytest.raises(RuntimeError) as err:
            g.forward([1.0, 2.0, 300.0], stream=stream, chunk_size=2)
        first_lines.append(str(err.value).split("\n")[0])
    plain, streamed = first_lines
    assert plain.startswith("remote: Python error: "), plain
    assert "forward broken on purpose" in plain
    assert streamed == "stream error: " + plain[len("remote: "):]


@pytest.mark.parametrize("x", [[[], [], []], np.zeros((3, 0))], ids=["lists", "numpy"])
def test_rows_without_columns_are_streamed_row_by_row(worker, x):
    def counted(barrier):
        g = Graph()
        g.node("count", CountRows(barrier))
        g.add_worker(worker.address)
        g.fit([1.0])
        return g

    # Three rows in chunks of one are three chunks, whatever the rows hold.
    assert counted(False).forward(x) == {"n": 3}
    assert counted(False).forward(x, stream=True, chunk_size=1) == [{"n": 1}] * 3
    # A barrier is handed the rows joined again.
    assert counted(True).forward(x, stream=True, chunk_size=1) == {"n": 3}


def test_zero_chunk_size_is_refused_for_a_tensor(worker):
    g = Graph()
    g.node("s", Scale(1.0))
    g.add_worker(worker.address)
    g.fit([1.0])
    with pytest.raises(ValueError, match="^argument 'chunk_size': expected at least 1, got 0$"):
        g.forward([1.0, 2.0], stream=True, chunk_size=0)


@pytest.mark.parametrize("target, reaches", [("gpu", True), ("GPU", False), (None, False)])
def test_worker_chosen_by_the_first_target(worker, target, reaches):
    g = Graph()
    g.node("s", Scale(1.0), target=target)
    g.add_worker(closed_address())
    g.add_worker(worker.address, tags=["gpu"])
    if reaches:
        g.fit([1.0])
        assert g.forward([3.0]) == [3.0]
    else:
        with pytest.raises(RuntimeError, match="^WS connect: "):
            g.fit([1.0])
        assert repr(g).endswith("fitted=false)")


def test_worker_side_failure_is_a_remote_error(worker):
    g = Graph()
    g.node("broken", Broken())
    g.add_worker(worker.address)
    with pytest.raises(RuntimeError) as err:
        g.fit([1.0])
    assert str(err.value).startswith("remote: ")
    assert "broken on purpose" in str(err.value)
    assert repr(g).endswith("fitted=false)")


FAILING_MODULE = """\
class Fails:
    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        raise ValueError("the line that was sent")
"""


def test_a_remote_traceback_names_the_filters_file_and_shows_the_sent_line(worker, tmp_path):
    path = tmp_path / "failing_filter.py"
    path.write_text(FAILING_MODULE)
    spec = importlib.util.spec_from_file_location("failing_filter", path)
    module = importlib.util.module_from_spec(spec)
    sys.modules["failing_filter"] = module
    try:
        spec.loader.exec_module(module)
        g = Graph()
        g.node("fails", module.Fails())
        g.add_worker(worker.address)
    finally:
        del sys.modules["failing_filter"]
    # Another file now stands at that path, where the worker's child runs too.
    path.write_text("# another file\n" * 8)
    with pytest.raises(RuntimeError) as err:
        g.fit([1.0])
    text = str(err.value)
    assert f'  File "{path}", line 6, in forward\n    raise ValueError("the line that was sent")\n' in text, text
    assert "<dynamic-code>" not in text and "another file" not in text


def test_http_address_cannot_be_dispatched_to(worker):
    g = Graph()
    g.node("s", Scale(1.0))
    g.add_worker(f"http://127.0.0.1:{worker.port}")
    with pytest.raises(RuntimeError, match="^WS connect: "):
        g.fit([1.0])


def test_token_is_needed_and_never_shown(secured):
    g = Graph()
    g.node("s", Scale(2.0))
    g.add_worker(secured.address, token="wrong-token")
    with pytest.raises(RuntimeError) as err:
        g.fit([1.0])
    assert "wrong-token" not in str(err.value)
    assert str(err.value) == (f"WS connect: {secured.address}: the WebSocket handshake was declined with "
                              "401 Unauthorized: the token was refused")
    ok = Graph()
    ok.node("s", Scale(2.0))
    ok.add_worker(secured.address, token="sesame")
    ok.fit([1.0])
    assert ok.forward([2.0]) == [4.0]


def test_an_address_whose_path_the_worker_does_not_serve_is_named_with_its_answer(worker):
    g = Graph()
    g.node("s", Scale(2.0))
    g.add_worker(worker.address + "/api")
    with pytest.raises(RuntimeError) as err:
        g.fit([1.0])
    assert str(err.value) == f"WS connect: {worker.address}: the WebSocket handshake was declined with 404 Not Found"


TRICKY_TOKEN = "p+q&r%s#t u=/?"


@pytest.fixture(scope="module")
def tricky(tmp_path_factory):
    with ServedWorker(tmp_path_factory.mktemp("tricky"), WORKER_PATH, worker_id="tricky", token=TRICKY_TOKEN) as w:
        w.health()
        w.address = f"ws://127.0.0.1:{w.port}"
        yield w


def test_a_token_with_url_characters_works_for_every_call(tricky):
    g = Graph()
    g.node("mean", Mean())
    g.add_worker(tricky.address, token=TRICKY_TOKEN)
    g.fit([1.0, 2.0, 3.0, 6.0])
    assert g.forward([4.0, 5.0]) == [1.0, 2.0]
    assert g.forward([4.0, 5.0], stream=True, chunk_size=1) == [1.0, 2.0]
    # One character short is another token: refused, and never shown.
    wrong = Graph()
    wrong.node("s", Scale(2.0))
    wrong.add_worker(tricky.address, token=TRICKY_TOKEN[:-1])
    with pytest.raises(RuntimeError, match="^WS connect: ") as err:
        wrong.fit([1.0])
    assert TRICKY_TOKEN[:-1] not in str(err.value)


def test_input_goes_through_the_data_store(worker, tmp_path):
    store = tmp_path / "store"
    g = Graph()
    g.node("s", Scale(2.0))
    g.add_worker(worker.address)
    g.set_data_store("local", path=str(store))
    g.fit([1.0, 2.0])
    assert g.forward([7.0]) == [14.0]
    names = sorted(p.name for p in store.iterdir())
    assert len(names) == 2 and all(len(n) == 64 for n in names)


def test_graph_is_held_while_a_remote_fit_runs(worker, tmp_path):
    release = tmp_path / "release"
    g = Graph()
    g.node("slow", HeldFit(str(release)))
    g.add_worker(worker.address)
    errors = []
    fit = threading.Thread(target=lambda: errors.append(g.fit([1.0])))
    fit.start()
    try:
        # The fit has released the interpreter lock: this thread runs, and
        # finds the graph held once the fit has begun (it lasts until released).
        refused = None
        deadline = time.monotonic() + HANG_DEADLINE
        while refused is None and time.monotonic() < deadline:
            try:
                g.to_text()
            except RuntimeError as e:
                refused = str(e)
                break
            time.sleep(0.01)
        assert refused == "Already mutably borrowed"
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            g.add_worker("ws://other")
    finally:
        release.touch()
        fit.join(HANG_DEADLINE)
    assert errors == [None]


def test_large_input_and_output_travel_over_http(worker):
    # 10 MiB of compact JSON and more: uploaded to "/upload", and the output, as
    # large, left on the worker and fetched from "/download".
    x = [1234567.5 + i for i in range(1_200_000)]
    g = Graph()
    g.node("s", Scale(2.0))
    g.add_worker(worker.address)
    g.fit([1.0])
    uploads = worker.temp / "vorn-uploads-remote-tests"
    before = set(uploads.iterdir())
    out = g.forward(x)
    assert len(out) == len(x) and out[:2] == [2 * v for v in x[:2]] and out[-1] == 2 * x[-1]
    # Both the uploaded input and the output left for download are in the worker's store.
    assert len(set(uploads.iterdir()) - before) == 2


def test_an_address_with_a_trailing_slash_is_the_same_worker(secured):
    # Its session, its uploads and its downloads all answer: the slash was
    # once joined into "//ws" and declined with 404.
    g = Graph()
    g.node("s", Scale(2.0))
    g.add_worker(secured.address + "/", token="sesame")
    g.fit([1.0])
    assert g.forward([1.0, 2.0]) == [2.0, 4.0]
    assert g.forward([1.0, 2.0, 3.0], stream=True, chunk_size=2) == [2.0, 4.0, 6.0]
    x = [1234567.5 + i for i in range(1_200_000)]  # over HTTP both ways, as above
    out = g.forward(x)
    assert len(out) == len(x) and out[-1] == 2 * x[-1]


# The reasons a worker gives when it refuses a message (a 1009 close frame).
WORKER_REFUSAL = (r"message too large(: this worker takes messages of at most \d+ bytes"
                  r"| for the worker's memory: it needs \d+ bytes, at most \d+ are ever free)")


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    with ServedWorker(tmp_path_factory.mktemp("small"), WORKER_PATH, worker_id="small",
                      memory=128 * 1024 * 1024) as w:
        w.health()
        w.address = f"ws://127.0.0.1:{w.port}"
        yield w


@pytest.mark.parametrize("name, call, start", [
    # 6 MB travel inline; what they decode to (a document's node for every
    # number) is more than the worker's memory takes.
    ("plan", lambda g: g.forward({"values": [0] * 3_000_000}), "worker closed without result"),
    # A chunk past the message bound is refused at the head of one of its
    # frames, whether the client is still writing the chunk, writing the end,
    # or waiting for the result: the text is the same.
    ("stream", lambda g: g.forward([0.5] * 4_500_000, stream=True, chunk_size=4_500_000),
     "worker closed without result"),
    # Chunks of 27 MB, each within the bound (a quarter of the worker's
    # memory), whose decoding needs more than the whole budget (half of it):
    # refused at the first, and the worker lives on (a refusal while the
    # next chunk arrived once crashed it).
    ("chunks", lambda g: g.forward(np.zeros((3_000_000, 2)), stream=True, chunk_size=1_500_000),
     "worker closed without result"),
])
def test_a_refused_message_gives_the_worker_s_reason(small, name, call, start):
    g = Graph()
    g.node("s", Scale(2.0))
    g.add_worker(small.address)
    g.fit([1.0])
    with pytest.raises(RuntimeError) as err:
        call(g)
    # The client's own text first, the worker's reason after it.
    assert re.fullmatch(f"({start}): {WORKER_REFUSAL}", str(err.value)), str(err.value)
    # The worker serves on.
    assert g.forward([1.0]) == [2.0]
    assert small.proc.poll() is None


@pytest.fixture(scope="module")
def mid(tmp_path_factory):
    with ServedWorker(tmp_path_factory.mktemp("mid"), WORKER_PATH, worker_id="mid",
                      memory=256 * 1024 * 1024) as w:
        w.health()
        w.address = f"ws://127.0.0.1:{w.port}"
        yield w


def test_concurrent_streams_whose_chunks_each_fit_the_budget_all_return(mid):
    # Four clients stream chunks of 1,000,000 x 2 floats, each about 54 MB
    # with its bytes by the worker's estimate, into a budget of 128 MiB: not
    # all fit at once, so chunks wait for room in turn; once every one of
    # them was refused for the worker's free memory.
    rng = np.random.default_rng(0)
    inputs = [rng.normal(size=(2_000_000, 2)) for _ in range(4)]
    results = [None] * len(inputs)
    errors = []

    def stream(i):
        try:
            g = Graph()
            g.node("s", ScaleRows(2.0))
            g.add_worker(mid.address)
            g.fit(inputs[i][:2])
            results[i] = g.forward(inputs[i], stream=True, chunk_size=1_000_000)
        except Exception as e:  # reported below, with the others
            errors.append(f"client {i}: {e}")

    threads = [threading.Thread(target=stream, args=(i,)) for i in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(HANG_DEADLINE)
    assert not any(t.is_alive() for t in threads), "a stream never returned"
    assert errors == []
    for x, out in zip(inputs, results):
        assert np.array_equal(np.asarray(out), 2.0 * x)
    assert mid.proc.poll() is None
