"""The worker's HTTP routes and WebSocket session against independent peers:
urllib for HTTP, the `websockets` client for the session, Python's json and
msgpack for the bodies and frames.

The worker is the serving program `vorn_worker_serve`, found through
VORN_WORKER_SERVE or in a C++ build directory, started on 127.0.0.1 with an
ephemeral port; it prints the port on its first line.
"""

import base64
import hashlib
import json
import os
import pickle
import struct
import subprocess
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

import msgpack
import pytest
from websockets.sync.client import connect

ROOT = Path(__file__).resolve().parents[2]
TIMEOUT = 10


def find_tool() -> Path:
    env = os.environ.get("VORN_WORKER_SERVE")
    if env:
        return Path(env)
    for build in ("test", "dev"):
        candidate = ROOT / "build" / build / "tools" / "vorn_worker_serve"
        if candidate.exists():
            return candidate
    return ROOT / "build" / "test" / "tools" / "vorn_worker_serve"


TOOL = find_tool()
pytestmark = pytest.mark.skipif(
    not TOOL.exists(), reason=f"C++ peer tool {TOOL} is not built (./scripts/test builds it; or set VORN_WORKER_SERVE)")


class Worker:
    """The serving program on 127.0.0.1, its store and work root under `tmp`;
    `path`: the PATH it sees (its children's "python3"); its standard error
    is kept for a test to read unless `stderr` says otherwise."""

    def __init__(self, tmp: Path, token: str | None = None, *options: str, worker_id: str = "peer-worker",
                 path: str | None = None, stderr=subprocess.PIPE):
        env = {k: v for k, v in os.environ.items() if k != "VORN_WORKER_TOKEN"}
        if token is not None:
            env["VORN_WORKER_TOKEN"] = token
        if path is not None:
            env["PATH"] = path
        self.token = token
        self.proc = subprocess.Popen(
            [str(TOOL), "--port", "0", "--temp-root", str(tmp), "--work-root", str(tmp / "work"),
             "--worker-id", worker_id, *options],
            stdout=subprocess.PIPE, stderr=stderr, env=env)
        line = []
        reader = threading.Thread(target=lambda: line.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(TIMEOUT)
        if not line or not line[0].strip():
            self.close()
            raise RuntimeError("the worker did not print its port")
        self.port = int(line[0])
        self.address = f"ws://127.0.0.1:{self.port}"
        self.store = tmp / f"vorn-uploads-{worker_id}"

    def url(self, route: str, **query) -> str:
        q = urllib.parse.urlencode(query)
        return f"http://127.0.0.1:{self.port}{route}" + (f"?{q}" if q else "")

    def ws(self, **query):
        q = urllib.parse.urlencode(query)
        return connect(f"ws://127.0.0.1:{self.port}/ws" + (f"?{q}" if q else ""), max_size=None,
                       open_timeout=TIMEOUT, close_timeout=2)

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(TIMEOUT)
        self.proc.stdout.close()
        if self.proc.stderr is not None:
            self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


@pytest.fixture
def worker(tmp_path):
    w = Worker(tmp_path)
    yield w
    w.close()


@pytest.fixture
def secured(tmp_path):
    w = Worker(tmp_path, token="s3cret")
    yield w
    w.close()


def http(method: str, url: str, body: bytes | None = None) -> tuple[int, bytes, str]:
    req = urllib.request.Request(url, data=body, method=method)
    try:
        with urllib.request.urlopen(req, timeout=TIMEOUT) as res:
            return res.status, res.read(), res.headers.get("Content-Type", "")
    except urllib.error.HTTPError as e:
        return e.code, e.read(), e.headers.get("Content-Type", "")


def data_key(body: bytes) -> str:
    """The content key of an upload: SHA-256 of the body framed by its length."""
    return hashlib.sha256(struct.pack("<Q", len(body)) + body).hexdigest()


TENSOR = {"type": "Tensor", "data": {"values": [1.5, -2.0, 3.25, 0.1, 1e300, 0.0], "shape": [2, 3]}}
VALUES = [
    TENSOR,
    {"type": "Json", "data": {"b": [1, 2, {"c": None}], "a": "text"}},
    {"type": "Bytes", "data": [0, 1, 255]},
    {"type": "Empty"},
]


def packed(value: dict) -> bytes:
    """The compact MessagePack form: [tag, content], a tensor's content [values, shape]."""
    if value["type"] == "Tensor":
        return msgpack.packb(["Tensor", [value["data"]["values"], value["data"]["shape"]]])
    if value["type"] == "Empty":
        return msgpack.packb(["Empty"])
    return msgpack.packb([value["type"], value["data"]])


def compact(value: dict) -> bytes:
    """The value's stored text as a peer writes it: compact, "type" then
    "data", a document's own keys sorted, a tensor's in its record's order."""
    out = {"type": value["type"]}
    if "data" in value:
        data = value["data"]
        out["data"] = json.loads(json.dumps(data, sort_keys=True)) if value["type"] == "Json" else data
    return json.dumps(out, separators=(",", ":")).encode()


def test_health_and_info_answer_without_a_token(secured):
    assert http("GET", secured.url("/health")) == (200, b"ok", "text/plain; charset=utf-8")
    status, body, ctype = http("GET", secured.url("/info"))
    assert (status, ctype) == (200, "application/json")
    doc = json.loads(body)
    assert doc["type"] == "Register" and doc["worker_id"] == "peer-worker"
    # Keys sorted at every level, compact.
    assert body == json.dumps(doc, sort_keys=True, separators=(",", ":")).encode()


@pytest.mark.parametrize("value", VALUES, ids=lambda v: v["type"])
@pytest.mark.parametrize("form", ["json", "msgpack", "msgpack-keyed"])
def test_upload_then_download_round_trips(worker, value, form):
    if form == "json":
        body = json.dumps(value).encode()
    elif form == "msgpack":
        body = packed(value)
    else:
        body = msgpack.packb(value)
    status, answer, ctype = http("POST", worker.url("/upload"), body)
    assert (status, ctype) == (200, "application/json")
    ref = json.loads(answer)
    assert list(ref) == ["path", "type"] and ref["type"] == "Local"
    assert Path(ref["path"]) == worker.store / data_key(body)
    assert Path(ref["path"]).exists()
    # Uploading the same bytes again answers the same reference.
    assert http("POST", worker.url("/upload"), body)[1] == answer

    status, got, ctype = http("GET", worker.url("/download", ref=answer.decode()))
    assert (status, ctype) == (200, "application/json")
    assert json.loads(got) == value
    # Byte for byte the compact text, whatever form the body came in.
    assert got == compact(value)
    # The key alone names it too (a key travels as the array of its 32 bytes).
    cached = json.dumps({"type": "Cached", "cache_key": list(bytes.fromhex(data_key(body)))})
    status, got, _ = http("GET", worker.url("/download", ref=cached))
    assert status == 200 and json.loads(got) == value


@pytest.mark.parametrize("body", [b"hello", b'{"x": 1}', b"", b"\xc1"])
def test_upload_refuses_bodies_that_are_no_value(worker, body):
    assert http("POST", worker.url("/upload"), body)[0] == 400
    assert not any(worker.store.iterdir())


def test_download_refusals(worker, tmp_path):
    outside = tmp_path / "outside.json"
    outside.write_text(json.dumps({"type": "Empty"}))
    cases = [
        (json.dumps({"type": "Local", "path": str(outside)}), 404),
        (json.dumps({"type": "Local", "path": "/etc/passwd"}), 404),
        (json.dumps({"type": "Local", "path": str(worker.store / ".." / "outside.json")}), 404),
        (json.dumps({"type": "S3", "bucket": "b", "key": "k", "region": None}), 404),
        ("not json", 400),
    ]
    for ref, status in cases:
        assert http("GET", worker.url("/download", ref=ref))[0] == status, ref
    assert http("GET", worker.url("/download"))[0] == 400


@pytest.mark.parametrize("query, status", [
    ({}, 401), ({"token": "wrong"}, 401), ({"token": ""}, 401), ({"token": "s3cret"}, 200)])
def test_token_guards_upload_and_download(secured, query, status):
    body = json.dumps(TENSOR).encode()
    assert http("POST", secured.url("/upload", **query), body)[0] == status
    _, answer, _ = http("POST", secured.url("/upload", token="s3cret"), body)
    assert http("GET", secured.url("/download", ref=answer.decode(), **query))[0] == status


def test_empty_token_matches_only_the_empty_text(tmp_path):
    w = Worker(tmp_path, token="")
    try:
        body = json.dumps(TENSOR).encode()
        assert http("POST", w.url("/upload", token=""), body)[0] == 200
        assert http("POST", w.url("/upload"), body)[0] == 401
        assert http("POST", w.url("/upload", token="x"), body)[0] == 401
    finally:
        w.close()


def test_session_refused_without_the_token(secured):
    from websockets.exceptions import InvalidStatus
    with pytest.raises(InvalidStatus) as err:
        secured.ws(token="wrong")
    assert err.value.response.status_code == 401
    with secured.ws(token="s3cret") as ws:
        ws.send('{"type":"Ping"}')
        assert ws.recv(timeout=TIMEOUT) == '{"type":"Pong"}'


FIXED = [
    ('{"type":"Ping"}', '{"type":"Pong"}'),
    ('{"type":"CancelPlan","plan_id":"p"}', '{"status": "cancel_not_implemented"}'),
    ('{"plan_id":"","node_ids":[],"type":"GetState"}',
     '{"error":"get_state/set_state/get_gradients/apply_gradients not yet implemented for SubprocessFilter"}'),
    ('{"type":"ApplyGradients","plan_id":"","gradients":{}}',
     '{"error":"get_state/set_state/get_gradients/apply_gradients not yet implemented for SubprocessFilter"}'),
]


def test_session_fixed_replies_in_order(worker):
    with worker.ws() as ws:
        for message, _ in FIXED:
            ws.send(message)
        for _, reply in FIXED:
            assert ws.recv(timeout=TIMEOUT) == reply


def test_session_status_request_and_invalid_messages(worker):
    with worker.ws() as ws:
        ws.send('{"type":"StatusRequest"}')
        text = ws.recv(timeout=TIMEOUT)
        assert list(json.loads(text)) == ["type", "worker_id", "capabilities"]
        for bad in ["not json", '{"type":"Foo"}', '{"type":"CancelPlan","plan_id":5}', '"quote \\" here"']:
            ws.send(bad)
            reply = json.loads(ws.recv(timeout=TIMEOUT))
            assert list(reply) == ["error"] and reply["error"].startswith("invalid message: ")
        ws.send('{"type":"Registered","worker_id":"w"}')
        ws.send(msgpack.packb(["StreamEnd", "never-begun"]))
        ws.send(b"\xff\x00 random bytes")
        # A session answers in the order it is sent to: the Pong coming next
        # shows that none of these three was answered.
        ws.send('{"type":"Ping"}')
        assert ws.recv(timeout=TIMEOUT) == '{"type":"Pong"}'
        ws.ping().wait(TIMEOUT)


def test_stream_answers_are_messagepack_binary_frames(worker):
    with worker.ws() as ws:
        ws.send(msgpack.packb(["ChunkData", "nobody", 3, ["Empty"]]))
        reply = ws.recv(timeout=TIMEOUT)
        assert isinstance(reply, bytes)
        tag, stream_id, result = msgpack.unpackb(reply)
        assert (tag, stream_id) == ("StreamComplete", "nobody")
        assert "unknown stream_id" in result


def test_a_fit_in_batches_of_zero_fails_with_a_clear_text(worker):
    # A filter the worker would otherwise start a child for (never reached).
    pickled = base64.b64encode(pickle.dumps(TENSOR)).decode()
    plan = {
        "plan_id": "zero-batches",
        "plan": {"Execute": {"node_id": "m"}},
        "input": {"source": "Inline", "value": TENSOR},
        "filters": [{"node_id": "m", "pickled_filter": pickled, "state": None, "requirements": [],
                     "trainable": True}],
        "mode": {"Fit": {"y": None, "batch_size": 0}},
        "metadata": {},
    }
    with worker.ws() as ws:
        ws.send(json.dumps({"type": "AssignPlan", "plan": plan}))
        reply = json.loads(ws.recv(timeout=TIMEOUT))
    assert reply["type"] == "PlanResult" and reply["plan_id"] == "zero-batches"
    assert reply["result"]["status"] == "Failed"
    assert reply["result"]["error"] == "batch_size must be at least 1, got 0"


def test_shutdown_is_acknowledged_and_ends_the_process_with_status_0(worker):
    with worker.ws() as ws:
        ws.send(json.dumps({"type": "Shutdown", "reason": "peer test"}))
        assert ws.recv(timeout=TIMEOUT) == '{"type":"ShutdownAck"}'
        assert worker.proc.wait(TIMEOUT) == 0


def test_a_message_past_the_upload_bound_is_refused_with_a_close_that_says_why(tmp_path):
    from websockets.exceptions import ConnectionClosedError
    w = Worker(tmp_path, None, "--max-upload-bytes", "1000")
    try:
        ping = '{"type":"Ping"}'
        with w.ws() as ws:
            # At the bound: taken (JSON allows the blanks after the object).
            ws.send(ping + " " * (1000 - len(ping)))
            assert ws.recv(timeout=TIMEOUT) == '{"type":"Pong"}'
            ws.send(ping + " " * (1001 - len(ping)))
            with pytest.raises(ConnectionClosedError) as closed:
                ws.recv(timeout=TIMEOUT)
        assert closed.value.rcvd.code == 1009
        assert closed.value.rcvd.reason == "message too large: this worker takes messages of at most 1000 bytes"
        # Binary frames are held to it too, and the worker serves on.
        with w.ws() as ws:
            ws.send(bytes(5000))
            with pytest.raises(ConnectionClosedError) as closed:
                ws.recv(timeout=TIMEOUT)
        assert closed.value.rcvd.code == 1009
        with w.ws() as ws:
            ws.send(ping)
            assert ws.recv(timeout=TIMEOUT) == '{"type":"Pong"}'
    finally:
        w.close()


def test_a_message_whose_next_fragment_passes_the_bound_is_refused_at_that_fragment(tmp_path):
    from websockets.exceptions import ConnectionClosedError
    w = Worker(tmp_path, None, "--max-upload-bytes", "1000")
    try:
        with w.ws() as ws:
            with pytest.raises(ConnectionClosedError) as closed:
                # 600 bytes, then a fragment that takes the message to 1,200.
                # The library ends a fragmented message with an empty last
                # fragment, which the refusal's close may already have met.
                ws.send(iter(['{"type":"Ping"}' + " " * 585, " " * 600]))
                ws.recv(timeout=TIMEOUT)
        assert closed.value.rcvd.code == 1009
        assert closed.value.rcvd.reason == "message too large: this worker takes messages of at most 1000 bytes"
    finally:
        w.close()


def raw_session(port: int):
    """A WebSocket connection on a plain socket: the peer writes frame heads
    no library would (their payload never follows)."""
    import socket
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    sock.sendall(b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                 b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += sock.recv(4096)
    assert answer.startswith(b"HTTP/1.1 101"), answer
    return sock, answer.split(b"\r\n\r\n", 1)[1]


def read_close_frame(sock, pending: bytes) -> tuple[int, str]:
    data = pending
    while len(data) < 2 or len(data) < 2 + (data[1] & 0x7f):
        more = sock.recv(4096)
        assert more, "the worker closed without a close frame"
        data += more
    assert data[0] == 0x88, data[:2]
    payload = data[2:2 + (data[1] & 0x7f)]
    return struct.unpack(">H", payload[:2])[0], payload[2:].decode()


@pytest.mark.parametrize("length, code, reason", [
    (1 << 63, 1002, "protocol error: a frame length with its most significant bit set"),
    (1 << 40, 1009, "message too large: this worker takes messages of at most 1000 bytes"),
])
def test_a_frame_head_is_judged_before_its_payload_arrives(tmp_path, length, code, reason):
    w = Worker(tmp_path, None, "--max-upload-bytes", "1000")
    try:
        sock, pending = raw_session(w.port)
        with sock:
            # A binary frame with a 64-bit length and an all-zero mask key.
            sock.sendall(bytes([0x82, 0x80 | 127]) + struct.pack(">Q", length) + bytes(4))
            assert read_close_frame(sock, pending) == (code, reason)
    finally:
        w.close()


def peak_and_now_rss(pid: int) -> tuple[int, int]:
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, rest = line.partition(":")
            fields[name] = rest
    return int(fields["VmHWM"].split()[0]) * 1024, int(fields["VmRSS"].split()[0]) * 1024


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="reads the worker's peak memory from /proc")
def test_an_upload_whose_decoded_form_would_pass_the_bound_is_refused_and_memory_stays_under_it(tmp_path):
    budget = 64_000_000
    w = Worker(tmp_path, None, "--memory-budget-bytes", str(budget))
    try:
        _, before = peak_and_now_rss(w.proc.pid)
        # 16 MB of small integers: eight bytes each once decoded, and their text.
        n = 16_000_000
        small = b"\x92\xa6Tensor\x92\xdd" + struct.pack(">I", n) + bytes(range(100)) * (n // 100)
        small += b"\x91\xce" + struct.pack(">I", n)
        status, body, _ = http("POST", w.url("/upload"), small)
        assert status == 413
        assert body.decode().startswith("upload refused: storing it needs ")
        assert body.decode().endswith(f"; this worker holds at most {budget} bytes of uploads and messages at once")
        assert not (w.store.exists() and any(w.store.iterdir()))
        # Within the budget an upload is taken.
        floats = json.dumps({"type": "Tensor", "data": {"values": [i / 7 for i in range(200_000)],
                                                        "shape": [200_000]}}).encode()
        assert http("POST", w.url("/upload"), floats)[0] == 200
        peak, _ = peak_and_now_rss(w.proc.pid)
        assert peak - before < budget, f"the worker's memory grew by {peak - before} bytes"
    finally:
        w.close()


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="reads the worker's memory from /proc")
def test_a_refused_message_lets_go_of_its_bytes_at_the_close(tmp_path):
    # 48 MB of a message arrive; the head of its next fragment takes it past
    # the bound. The worker lets go of the 48 MB as it sends its close frame,
    # though this peer never answers the close.
    w = Worker(tmp_path, None, "--max-upload-bytes", "64000000")
    try:
        _, before = peak_and_now_rss(w.proc.pid)
        sock, pending = raw_session(w.port)
        with sock:
            first = 48_000_000
            sock.sendall(bytes([0x01, 0x80 | 127]) + struct.pack(">Q", first) + bytes(4) + b" " * first)
            sock.sendall(bytes([0x80, 0x80 | 127]) + struct.pack(">Q", 20_000_000) + bytes(4))
            assert read_close_frame(sock, pending) == (
                1009, "message too large: this worker takes messages of at most 64000000 bytes")
            deadline = time.monotonic() + TIMEOUT
            while peak_and_now_rss(w.proc.pid)[1] - before > 16_000_000 and time.monotonic() < deadline:
                time.sleep(0.05)
            held = peak_and_now_rss(w.proc.pid)[1] - before
            assert held <= 16_000_000, f"the worker still holds {held} bytes more than before"
    finally:
        w.close()
