"""Worker.serve and Worker.info: the start-up lines, the registration with a
(fake) coordinator, serving on the port, refusals of worker ids, and the
machine summary. Every served worker runs in a subprocess with a time-out;
the detection tools are small scripts first (and alone) on PATH."""

import json
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time
import urllib.error
import urllib.request

import pytest

from vorn import Worker

from fake_coordinator import FakeCoordinator
from served_worker import ServedWorker, closed_port
from processes import HANG_DEADLINE

MIB = 1024 * 1024

TOOLS = {
    "nvidia-smi": 'printf "Tesla T4, 15360\\nA100, 40960\\n"',
    "python3": 'echo "Python 3.99.0"',
    "which": 'echo "/fake/$1"',
    "conda": """echo '{"envs": ["/opt/conda", "/opt/conda/envs/ml"]}'""",
}
PYTHON_ENVS = ["Python 3.99.0 (/fake/python3)", "conda:conda", "conda:ml"]
GPUS = [{"memory_bytes": 15360 * MIB, "name": "Tesla T4"}, {"memory_bytes": 40960 * MIB, "name": "A100"}]


@pytest.fixture
def fake_tools(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, body in TOOLS.items():
        script = bin_dir / name
        script.write_text("#!/bin/sh\n" + body + "\n")
        script.chmod(0o755)
    return bin_dir


def test_signatures_and_docs():
    assert Worker.serve.__text_signature__ == "($self)"
    assert Worker.serve.__doc__ == "Start the worker server (blocking). Releases the GIL so other threads can run."
    assert Worker.info.__text_signature__ == "($self)"
    assert Worker.info.__doc__ == (
        "Get the worker info as a str: the CPUs, memory, GPUs, Pythons and tags\n"
        "detected on this machine, whatever limits or tags the worker was given."
    )


def test_registration_body_lines_and_serving(tmp_path, fake_tools):
    with FakeCoordinator(tmp_path) as coordinator, ServedWorker(
        tmp_path, fake_tools, worker_id="w-1", tags=["x", "cpu", "x"], cpus=1, memory=1024,
        coordinator=coordinator.url,
    ) as worker:
        [request] = coordinator.wait_for_requests(1)
        assert worker.health() == 200
        lines = worker.stderr_lines()
        port = worker.port
    assert request["method"] == "POST"
    assert request["path"] == "/register"
    assert request["content_type"] == "application/json"
    body = json.loads(request["body"])
    # Asked for port 0, it registers the port the system chose.
    assert port != 0
    assert body == {
        "address": f"ws://0.0.0.0:{port}",
        "capabilities": {"cpu_cores": 1, "gpus": GPUS, "python_envs": PYTHON_ENVS, "ram_bytes": 1024,
                         "tags": ["gpu", "cpu", "x"]},
        "worker_id": "w-1",
    }
    # Compact, every object's keys sorted.
    assert request["body"] == json.dumps(body, separators=(",", ":"), sort_keys=True)
    # The fake "python3" answers every call with its version line, so the
    # start-up warns that filters would run under another Python.
    assert lines.pop(2) == (
        "Filters will run under 'python3', of unknown version (it said 'Python 3.99.0'), not this worker's "
        f"Python {sys.version_info[0]}.{sys.version_info[1]}: clients must run the same minor version as the "
        "interpreter of their filters")
    assert lines[:3] == [
        f"Vorn worker 'w-1' starting on port {worker.port}",
        'Capabilities: 1 CPUs, 0.0 GB RAM, GPUs: Tesla T4 (15.0 GB), A100 (40.0 GB), Python: '
        '["Python 3.99.0 (/fake/python3)", "conda:conda", "conda:ml"], tags: ["gpu", "cpu", "x"]',
        f"Registered with coordinator at {coordinator.url}",
    ]
    assert "Authentication enabled" not in lines


def _upload_head(port, length, expect_continue=False):
    """A socket that has sent the head of an upload of `length` bytes (and
    none of them)."""
    conn = socket.create_connection(("127.0.0.1", port), timeout=HANG_DEADLINE)
    expect = "Expect: 100-continue\r\n" if expect_continue else ""
    conn.sendall(f"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: {length}\r\n{expect}\r\n".encode())
    return conn


def _answer(conn):
    """The status and body of the answer on `conn`, read to its close."""
    data = b""
    while chunk := conn.recv(65536):
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), body.decode()


def test_memory_bounds_what_the_worker_takes_for_uploads(tmp_path, fake_tools):
    # memory= lowers the upload bound (a quarter) and the budget of uploads
    # held at once (a half) as it lowers the templates' (an eighth): a
    # worker announcing 4 GiB once took six concurrent 450 MB uploads.
    with ServedWorker(tmp_path, fake_tools, worker_id="small", memory=64 * MIB) as worker:
        assert worker.health() == 200
        with _upload_head(worker.port, 16 * MIB + 1) as conn:
            assert _answer(conn) == (413, f"upload refused: {16 * MIB + 1} bytes announced; this worker takes "
                                          f"uploads of at most {16 * MIB} bytes")
        body = json.dumps({"type": "Json", "data": "x" * MIB}).encode()
        with urllib.request.urlopen(urllib.request.Request(
                f"http://127.0.0.1:{worker.port}/upload", data=body, method="POST"), timeout=HANG_DEADLINE) as r:
            assert r.status == 200
        # What decoding an upload builds counts too: 4 MiB of small integers
        # in MessagePack needs more than the whole budget of 32 MiB.
        n = 4 * MIB
        small = b"\x92\xa6Tensor\x92\xdd" + n.to_bytes(4, "big") + bytes(range(100)) * (n // 100) + bytes(n % 100)
        small += b"\x91\xce" + n.to_bytes(4, "big")
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(urllib.request.Request(
                f"http://127.0.0.1:{worker.port}/upload", data=small, method="POST"), timeout=HANG_DEADLINE)
        assert refused.value.code == 413
        assert refused.value.read().decode().endswith(
            f"; this worker holds at most {32 * MIB} bytes of uploads and messages at once")
        # Two uploads of 12 MiB under way (each told to go on once its
        # length is held) leave 8 MiB of the 32: a third that needs more
        # than that waits for room, and is stored once they have gone.
        holders = [_upload_head(worker.port, 12 * MIB, expect_continue=True) for _ in range(2)]
        values = json.dumps({"type": "Tensor", "data": {"values": [i / 7 for i in range(500_000)],
                                                        "shape": [500_000]}}).encode()
        answers = []
        third = threading.Thread(target=lambda: answers.append(urllib.request.urlopen(urllib.request.Request(
            f"http://127.0.0.1:{worker.port}/upload", data=values, method="POST"), timeout=HANG_DEADLINE).status))
        try:
            for h in holders:
                assert h.recv(64).startswith(b"HTTP/1.1 100 Continue")
            third.start()
            third.join(0.5)
            # Load can only make this pass later, never fail.
            assert answers == [], "stored while the budget was taken"
        finally:
            for h in holders:
                h.close()
        third.join(HANG_DEADLINE)
        assert answers == [200]


def test_gpu_limit_of_zero_keeps_the_gpu_tag(tmp_path, fake_tools):
    with FakeCoordinator(tmp_path) as coordinator, ServedWorker(
        tmp_path, fake_tools, worker_id="w", gpus=0, coordinator=coordinator.url + "/",
    ):
        [request] = coordinator.wait_for_requests(1)
    capabilities = json.loads(request["body"])["capabilities"]
    assert capabilities["gpus"] == []
    assert capabilities["tags"] == ["gpu", "cpu"]
    # A trailing slash is kept: two slashes before the route.
    assert request["path"] == "//register"


def test_token_travels_form_encoded_and_is_never_written(tmp_path, fake_tools):
    token = "tok en&=/é-secret"
    with FakeCoordinator(tmp_path) as coordinator, ServedWorker(
        tmp_path, fake_tools, worker_id="w", token=token, coordinator=coordinator.url,
    ) as worker:
        [request] = coordinator.wait_for_requests(1)
        assert worker.health() == 200
        lines = worker.stderr_lines()
    assert request["path"] == "/register?token=tok+en%26%3D%2F%C3%A9-secret"
    assert "Authentication enabled" in lines
    assert all("secret" not in line for line in lines)


# An empty token is a token all the same (a peer must present one, an empty
# one), but any peer can: the worker says so as it starts.
@pytest.mark.parametrize("token, warned", [("", True), ("long-random-secret", False)], ids=["empty", "secret"])
def test_an_empty_token_is_warned_of_at_the_start(tmp_path, fake_tools, token, warned):
    with ServedWorker(tmp_path, fake_tools, worker_id="w", token=token) as worker:
        # Its start-up lines are written before it serves.
        assert worker.health() == 200
        lines = worker.stderr_lines()
    assert "Authentication enabled" in lines
    assert ("The token is empty: any peer that presents an empty token is let in" in lines) == warned, lines


@pytest.mark.parametrize("status, line", [
    (404, "Coordinator registration failed: 404 Not Found"),
    (503, "Coordinator registration failed: 503 Service Unavailable"),
    (302, "Coordinator registration failed: 302 Found"),
    (599, "Coordinator registration failed: 599 <unknown status code>"),
    (201, "Registered with coordinator at "),
])
def test_registration_outcome_lines_and_serving_goes_on(tmp_path, fake_tools, status, line):
    with FakeCoordinator(tmp_path, status=status) as coordinator, ServedWorker(
        tmp_path, fake_tools, worker_id="w", coordinator=coordinator.url,
    ) as worker:
        assert worker.wait_for_line(line.split(":")[0]).startswith(line)
        assert worker.health() == 200


@pytest.mark.parametrize("coordinator", ["http://127.0.0.1:{closed}", "no-scheme host"])
def test_unreachable_coordinator_is_reported_without_the_token(tmp_path, fake_tools, coordinator):
    closed = closed_port()
    with ServedWorker(tmp_path, fake_tools, worker_id="w", token="hush-hush-token",
                      coordinator=coordinator.format(closed=closed)) as worker:
        line = worker.wait_for_line("Could not reach coordinator: ")
        assert worker.health() == 200
        lines = worker.stderr_lines()
    assert len(line) > len("Could not reach coordinator: ")
    assert all("hush" not in l for l in lines)


def test_no_coordinator_means_no_request_lines_and_host_name_as_id(tmp_path, fake_tools):
    with ServedWorker(tmp_path, fake_tools) as worker:
        assert worker.health() == 200
        lines = worker.stderr_lines()
    assert lines[0] == f"Vorn worker '{socket.gethostname()}' starting on port {worker.port}"
    assert not [l for l in lines if "oordinator" in l]
    assert (tmp_path / "temp" / f"vorn-uploads-{socket.gethostname()}").is_dir()


@pytest.mark.parametrize("worker_id", ["a/b", "../up", ".", "..", "a\0b", "/"])
def test_worker_id_that_would_name_another_path_is_refused(tmp_path, fake_tools, worker_id):
    script = textwrap.dedent("""
        from vorn import Worker
        try:
            Worker(**json.loads(sys.argv[1])).serve()
        except RuntimeError as e:
            print(json.dumps(["RuntimeError", str(e)]), file=sys.stderr)
    """)
    worker = ServedWorker(tmp_path, fake_tools, script=script, worker_id=worker_id)
    try:
        assert worker.proc.wait(HANG_DEADLINE) == 0
    finally:
        worker.close()
    assert json.loads(worker.stderr_lines()[-1]) == ["RuntimeError", f"invalid worker id: '{worker_id}'"]
    assert list((tmp_path / "temp").iterdir()) == []


def test_port_in_use_fails_serve(tmp_path, fake_tools):
    with socket.socket() as holder:
        holder.bind(("0.0.0.0", 0))
        holder.listen()
        port = holder.getsockname()[1]
        script = textwrap.dedent("""
            from vorn import Worker
            try:
                Worker(**json.loads(sys.argv[1])).serve()
            except RuntimeError as e:
                print(json.dumps(["RuntimeError", str(e)]), file=sys.stderr)
        """)
        worker = ServedWorker(tmp_path, fake_tools, script=script, worker_id="w", port=port)
        try:
            assert worker.proc.wait(HANG_DEADLINE) == 0
        finally:
            worker.close()
    lines = worker.stderr_lines()
    # A worker that cannot bind names the port it was given.
    assert lines[0] == f"Vorn worker 'w' starting on port {port}"
    # The error says why, not only that the server failed.
    assert json.loads(lines[-1]) == [
        "RuntimeError", f"worker thread panicked: bind 0.0.0.0:{port}: Address already in use"]
    assert f"Worker server failed: bind 0.0.0.0:{port}: Address already in use" in lines


def test_info_and_repr_answer_while_serving_and_shutdown_ends_with_status_zero(tmp_path, fake_tools):
    websockets = pytest.importorskip("websockets.sync.client")
    script = textwrap.dedent("""
        import re, threading, urllib.request
        from vorn import Worker
        w = Worker(**json.loads(sys.argv[1]))
        threading.Thread(target=w.serve, daemon=True).start()
        # Serving: the port of the start-up line in our standard error (a
        # file) answers "/health".
        deadline = time.monotonic() + 30
        while True:
            assert time.monotonic() < deadline, "never served"
            with open("/proc/self/fd/2", errors="replace") as err:
                found = re.search(r"starting on port (\\d+)", err.read())
            if found:
                try:
                    urllib.request.urlopen(f"http://127.0.0.1:{found.group(1)}/health", timeout=5).read()
                    break
                except OSError:
                    pass
            time.sleep(0.05)
        print("REPR " + repr(w), file=sys.stderr, flush=True)
        print("INFO " + w.info(), file=sys.stderr, flush=True)
        threading.Event().wait()
    """)
    with ServedWorker(tmp_path, fake_tools, script="import time\n" + script, worker_id="w",
                      tags=["t"], cpus=1) as worker:
        # The port as given (0: the system's choice).
        assert worker.wait_for_line("REPR ") == 'REPR Worker(port=0, tags=["t"], auth=false)'
        info = worker.wait_for_line("INFO ")
        assert worker.health() == 200
        with websockets.connect(f"ws://127.0.0.1:{worker.port}/ws", open_timeout=HANG_DEADLINE) as ws:
            ws.send(json.dumps({"type": "Shutdown", "reason": "test"}))
            assert json.loads(ws.recv(timeout=HANG_DEADLINE)) == {"type": "ShutdownAck"}
        assert worker.proc.wait(HANG_DEADLINE) == 0
    # info shows the detected machine: no limit, no extra tag.
    assert info.startswith(f"INFO {os.cpu_count()} CPUs, ")
    assert info.endswith('tags: ["gpu", "cpu"]')


def test_info_is_the_detected_summary_without_options(fake_tools, monkeypatch):
    monkeypatch.setenv("PATH", str(fake_tools))
    summary = Worker(cpus=1, memory=1, gpus=0, tags=["extra"]).info()
    assert summary.startswith(f"{os.cpu_count()} CPUs, ")
    assert summary.endswith(", GPUs: Tesla T4 (15.0 GB), A100 (40.0 GB), Python: "
                            '["Python 3.99.0 (/fake/python3)", "conda:conda", "conda:ml"], tags: ["gpu", "cpu"]')


def test_port_zero_is_announced_and_registered_as_the_port_bound(tmp_path, fake_tools):
    with FakeCoordinator(tmp_path) as coordinator, ServedWorker(
        tmp_path, fake_tools, worker_id="w", port=0, coordinator=coordinator.url,
    ) as worker:
        [request] = coordinator.wait_for_requests(1)
        first = worker.wait_for_line("Vorn worker ")
        port = int(first.rsplit(" ", 1)[1])
        assert port != 0
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=HANG_DEADLINE) as r:
            assert r.status == 200
    # The registration names the same port.
    assert json.loads(request["body"])["address"] == f"ws://0.0.0.0:{port}"
    assert first == f"Vorn worker 'w' starting on port {port}"


def test_graph_shutdown_ends_an_authenticated_worker_with_status_zero(tmp_path, fake_tools):
    from vorn import Graph

    with ServedWorker(tmp_path, fake_tools, worker_id="w", token="tk") as worker:
        assert worker.health() == 200
        g = Graph()
        g.add_worker(f"ws://127.0.0.1:{worker.port}", token="tk")
        g.shutdown_workers(reason="done")
        assert worker.proc.wait(HANG_DEADLINE) == 0
