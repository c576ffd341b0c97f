"""The worker's job, stream and control records against independent peers.

What vorn writes must be what Python's `json` and the `msgpack` package write
for the same record, and what those peers write (in either reading form: the
array of fields or the keyed map) must read through vorn. The C++ side is
driven through the binding-free tool `vorn_records_tool` (stdin to stdout),
found through VORN_RECORDS_TOOL or in a C++ build directory.
"""

import base64
import json
import math
import os
import random
import struct
import subprocess
from pathlib import Path

import msgpack
import pytest

ROOT = Path(__file__).resolve().parents[2]


def find_tool() -> Path:
    env = os.environ.get("VORN_RECORDS_TOOL")
    if env:
        return Path(env)
    for build in ("test", "records"):
        candidate = ROOT / "build" / build / "tools" / "vorn_records_tool"
        if candidate.exists():
            return candidate
    return ROOT / "build" / "test" / "tools" / "vorn_records_tool"


TOOL = find_tool()
pytestmark = pytest.mark.skipif(
    not TOOL.exists(), reason=f"C++ peer tool {TOOL} is not built (./scripts/test builds it; or set VORN_RECORDS_TOOL)")


class ToolError(Exception):
    pass


def tool(*args: str, data: bytes) -> bytes:
    proc = subprocess.run([str(TOOL), *args], input=data, capture_output=True, check=False)
    if proc.returncode == 1:
        raise ToolError(proc.stderr.decode().rstrip("\n"))
    assert proc.returncode == 0, proc.stderr.decode()
    return proc.stdout


def compact(obj) -> bytes:
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()


def sorted_compact(obj) -> bytes:
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False, sort_keys=True).encode()


def pack(obj) -> bytes:
    return msgpack.packb(obj, use_bin_type=True)


RNG = random.Random(20261214)


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def tensor(values, shape):
    return {"type": "Tensor", "data": {"values": values, "shape": shape}}


EMPTY = {"type": "Empty"}

# ---- records as a stranger writes them: Python dicts in declaration order ----


def a_plan(with_input=True, fit=False):
    pickled = bytes(RNG.randrange(256) for _ in range(RNG.randrange(1, 40)))
    return {
        "plan_id": "remote_plan_17f",
        "plan": {"Sequence": [{"Execute": {"node_id": "scale"}}, {"Execute": {"node_id": "fit"}}]},
        "input": {"source": "Inline", "value": tensor([1.0, 2.5, -0.5, 4.0], [2, 2])} if with_input else None,
        "filters": [
            {"node_id": "scale", "pickled_filter": b64(pickled), "state": {"type": "Bytes", "data": [1, 2, 255]},
             "requirements": ["numpy", "scikit-learn"], "trainable": True},
            {"node_id": "fit", "pickled_filter": b64(b"\x80\x05"), "state": None, "requirements": [], "trainable": False},
        ],
        "mode": {"Fit": {"y": tensor([0.0, 1.0], [2]), "batch_size": 256}} if fit else "Forward",
        "metadata": {},
    }


COORDINATOR_MESSAGES = [
    {"type": "Registered", "worker_id": "w-1"},
    {"type": "AssignPlan", "plan": a_plan()},
    {"type": "AssignPlan", "plan": a_plan(with_input=False, fit=True)},
    {"type": "AssignPlan", "plan": {**a_plan(), "input": {"source": "Reference",
                                                          "data_ref": {"type": "Local", "path": "/tmp/up/ab.json"}}}},
    {"type": "AssignPythonJob", "job": {
        "job_id": "j1", "pipeline_id": "p1", "investigation_id": "i1",
        "files": [{"path": "run.py", "content": "print(\"héllo\")\n\tx = '\\\\'\u0001"}, {"path": "pkg/a.py", "content": ""}],
        "requirements": "numpy==1.26.0\nrequests", "entry_point": "run.py",
        "input_data": None, "params": {"a": [1, -2, 0.5, None, True], "b": "c"}}},
    {"type": "CancelPlan", "plan_id": "p"},
    {"type": "StatusRequest"},
    {"type": "Ping"},
    {"type": "Shutdown", "reason": ""},
    {"type": "GetState", "plan_id": "", "node_ids": ["a", "b", "a"]},
    {"type": "SetState", "plan_id": "", "states": {"a": tensor([0.25], [1]), "b": {"type": "Json", "data": {"k": [1]}}}},
    {"type": "GetGradients", "plan_id": "", "node_ids": []},
    {"type": "ApplyGradients", "plan_id": "", "gradients": {}},
]


@pytest.mark.parametrize("message", COORDINATOR_MESSAGES, ids=lambda m: m["type"])
def test_coordinator_messages_we_write_are_what_json_writes(message):
    text = compact(message)
    assert tool("coordinator", data=text) == text
    assert json.loads(tool("coordinator", data=text)) == message


@pytest.mark.parametrize("message", COORDINATOR_MESSAGES, ids=lambda m: m["type"])
def test_coordinator_messages_read_in_any_member_order_and_as_arrays(message):
    reordered = dict(reversed(list(message.items())))
    assert tool("coordinator", data=json.dumps(reordered, indent=2).encode()) == compact(message)
    as_array = [message["type"], *[v for k, v in message.items() if k != "type"]]
    assert tool("coordinator", data=compact(as_array)) == compact(message)


def test_coordinator_reader_texts_reach_the_peer():
    cases = {
        b'{"type":"ping"}': "unknown variant `ping`, expected one of `Registered`, `AssignPlan`, `AssignPythonJob`, "
                            "`CancelPlan`, `StatusRequest`, `Ping`, `Shutdown`, `GetState`, `SetState`, `GetGradients`, "
                            "`ApplyGradients` at line 1 column 14",
        b'"Ping"': 'invalid type: string "Ping", expected internally tagged enum CoordinatorToWorker at line 1 column 6',
        b'{"type":"Registered"}': "missing field `worker_id`",
        b'["Ping",1]': "invalid length 1, expected 0 elements in sequence",
    }
    for text, error in cases.items():
        with pytest.raises(ToolError) as e:
            tool("coordinator", data=text)
        assert str(e.value) == error


def a_result(success=True):
    if success:
        return {"status": "Success", "output": {"delivery": "Inline", "value": tensor([1.5, -2.0], [2])},
                "duration_ms": 5_000_000_000, "states": {"scale": {"type": "Bytes", "data": [0, 7]}}}
    return {"status": "Failed", "error": "execution error at node `a`: \"bad\"\n", "duration_ms": 0}


WORKER_MESSAGES = [
    {"type": "Register", "worker_id": "w1", "capabilities": {
        "cpu_cores": 8, "ram_bytes": 17179869184, "gpus": [{"name": "gpu0", "memory_bytes": 8589934592}],
        "python_envs": ["/usr/bin/python3 (3.12.1)"], "tags": ["gpu", "cpu"]}},
    {"type": "Heartbeat", "worker_id": "w1", "load": {
        "cpu_usage": 0.5, "memory_usage": 0.25, "gpu_usage": [1.0, 0.75], "active_plans": 1, "queue_depth": 0,
        "timestamp": "2024-05-05T06:07:09.120Z"}},
    {"type": "Event", "worker_id": "w1", "plan_id": "p",
     "event": {"event_type": "NodeFailed", "run_id": "r", "node_id": "n", "error": "boom"}},
    {"type": "PlanResult", "worker_id": "w1", "plan_id": "p", "result": a_result()},
    {"type": "PlanResult", "worker_id": "w1", "plan_id": "p", "result": a_result(success=False)},
    {"type": "JobProgress", "worker_id": "w1", "job_id": "j1", "phase": "environment", "step": 1, "total": 4, "metrics": {}},
    {"type": "JobResult", "worker_id": "w1", "job_id": "j1", "success": False, "metrics": {"acc": 0.5, "n": [1, None]},
     "output": "STDERR:\nboom\nSTDOUT:\n", "duration_ms": 12},
    {"type": "StateResult", "worker_id": "w1", "plan_id": "", "states": {"a": EMPTY}},
    {"type": "GradientsResult", "worker_id": "w1", "plan_id": "", "gradients": {"a": tensor([0.5], [1])}},
]


@pytest.mark.parametrize("message", WORKER_MESSAGES, ids=lambda m: m["type"])
def test_worker_messages_text_and_document_forms(message):
    text = compact(message)
    assert tool("worker", "json", data=text) == text
    # The document form: the same members, keys in byte order at every depth.
    assert tool("worker", "doc", data=text) == sorted_compact(message)
    assert tool("worker", "json", data=tool("worker", "doc", data=text)) == text


def test_worker_debug_text():
    failed = {"type": "PlanResult", "worker_id": "w", "plan_id": "p",
              "result": {"status": "Failed", "error": "unknown stream_id", "duration_ms": 0}}
    assert tool("worker", "debug", data=compact(failed)) == (
        b'PlanResult { worker_id: "w", plan_id: "p", result: Failed { error: "unknown stream_id", duration_ms: 0 } }')


def test_fixed_answers_are_no_worker_messages():
    for answer, error in [
        (b'{"type":"Pong"}', "unknown variant `Pong`"),
        (b'{"status": "cancel_not_implemented"}', "missing field `type` at line 1 column 36"),
    ]:
        with pytest.raises(ToolError) as e:
            tool("worker", "json", data=answer)
        assert str(e.value).startswith(error)


# ---- stream messages: MessagePack byte for byte ----


def stream_messages():
    plan = a_plan(with_input=False)
    chunk = [RNG.uniform(-1e6, 1e6) for _ in range(64)] + [1e-300, -0.0, 5e-324]
    return [
        ["StreamBegin", "stream_1", "stream_1", 3, plan],
        ["StreamBegin", "s", "s", None, plan],
        ["ChunkData", "s", 0, ["Tensor", [chunk, [len(chunk)]]]],
        ["ChunkData", "s", 70000, ["Json", {"a": [1, -1, 2.5, None, "x"], "b": {"c": True}}]],
        ["StreamEnd", "s"],
        ["ChunkResult", "s", 2**40, ["Bytes", [0, 1, 255]]],
        ["StreamComplete", "s", ["Success", ["Inline", ["Empty"]], 0, {}]],
        ["StreamComplete", "s", ["Failed", "unknown stream_id", 0]],
    ]


def msgpack_plan(plan):
    """The array form of a serialized plan, as the peer writes it."""
    def value(v):
        if v is None:
            return None
        if v["type"] == "Empty":
            return ["Empty"]
        return [v["type"], [v["data"]["values"], v["data"]["shape"]] if v["type"] == "Tensor" else v["data"]]

    return [
        plan["plan_id"],
        {"Sequence": [{"Execute": ["scale"]}, {"Execute": ["fit"]}]},
        None,
        [[f["node_id"], f["pickled_filter"], value(f["state"]), f["requirements"], f["trainable"]] for f in plan["filters"]],
        "Forward",
        {},
    ]


def as_peer_array(message):
    if message[0] == "StreamBegin":
        return [*message[:4], msgpack_plan(message[4])]
    return message


@pytest.mark.parametrize("message", stream_messages(), ids=lambda m: m[0])
def test_stream_messages_we_write_are_what_msgpack_writes(message):
    data = pack(as_peer_array(message))
    assert tool("stream", "msgpack", data=data) == data


@pytest.mark.parametrize("message", stream_messages(), ids=lambda m: m[0])
def test_stream_messages_read_from_keyed_maps(message):
    names = {"StreamBegin": ["stream_id", "plan_id", "total_chunks", "plan"],
             "ChunkData": ["stream_id", "chunk_index", "value"], "StreamEnd": ["stream_id"],
             "ChunkResult": ["stream_id", "chunk_index", "value"], "StreamComplete": ["stream_id", "result"]}
    array = as_peer_array(message)
    keyed = dict(zip(names[array[0]], array[1:]))
    keyed["type"] = array[0]  # the tag last
    assert tool("stream", "msgpack", data=pack(keyed)) == pack(array)
    # Our own keyed layout is a map the peer reads, and reads back to the same message.
    ours = tool("stream", "msgpack-keyed", data=pack(array))
    assert msgpack.unpackb(ours)["type"] == array[0]
    assert tool("stream", "msgpack", data=ours) == pack(array)


def test_stream_tag_by_index_of_any_width_and_trailing_bytes_ignored():
    end = pack(["StreamEnd", "s"])
    for tag in (b"\x02", b"\xcc\x02", b"\xcd\x00\x02", b"\xce\x00\x00\x00\x02", b"\xcf" + (2).to_bytes(8, "big")):
        assert tool("stream", "msgpack", data=b"\x92" + tag + b"\xa1s" + b"\xc1") == end
    with pytest.raises(ToolError) as e:
        tool("stream", "msgpack", data=pack([5, "s"]))
    assert str(e.value) == "invalid value: integer `5`, expected variant index 0 <= i < 5"


def test_stream_floats_keep_their_bits():
    values = [struct.unpack("<d", RNG.randbytes(8))[0] for _ in range(200)]
    values = [v for v in values if math.isfinite(v)]
    data = pack(["ChunkData", "s", 1, ["Tensor", [values, [len(values)]]]])
    back = msgpack.unpackb(tool("stream", "msgpack", data=data))
    assert [struct.pack("<d", v) for v in back[3][1][0]] == [struct.pack("<d", v) for v in values]


# ---- nested records read from a parsed tree ----


def test_plans_in_both_encodings():
    plan = a_plan(fit=True)
    assert tool("plan", "json", "json", data=compact(plan)) == compact(plan)
    packed = tool("plan", "json", "msgpack", data=compact(plan))
    assert tool("plan", "msgpack", "json", data=packed) == compact(plan)
    keyed = tool("plan", "json", "msgpack-keyed", data=compact(plan))
    assert msgpack.unpackb(keyed)["plan_id"] == plan["plan_id"]
    assert tool("plan", "msgpack", "json", data=keyed) == compact(plan)
    # Absent optional and defaulted fields.
    minimal = {"plan_id": "p", "plan": "Empty", "metadata": {}}
    assert json.loads(tool("plan", "json", "json", data=compact(minimal))) == {
        "plan_id": "p", "plan": "Empty", "input": None, "filters": [], "mode": "Forward", "metadata": {}}


@pytest.mark.parametrize("success", [True, False])
def test_plan_results_in_both_encodings(success):
    result = a_result(success)
    assert tool("result", "json", "json", data=compact(result)) == compact(result)
    assert tool("result", "json", "doc", data=compact(result)) == sorted_compact(result)
    packed = tool("result", "json", "msgpack", data=compact(result))
    expected = (["Success", ["Inline", ["Tensor", [[1.5, -2.0], [2]]]], 5_000_000_000, {"scale": ["Bytes", [0, 7]]}]
                if success else ["Failed", result["error"], 0])
    assert packed == pack(expected)


def test_base64_agrees_with_python():
    for n in list(range(0, 12)) + [255, 1000]:
        data = RNG.randbytes(n)
        assert tool("base64-encode", data=data) == base64.b64encode(data)
        assert tool("base64-decode", data=base64.b64encode(data)) == data
    # Python's own decoder tolerates what ours refuses: we take the canonical form only.
    assert base64.b64decode("QR==") == b"A"
    for text, error in [(b"QR==", "Invalid last symbol 82, offset 1."), (b"QQ", "Invalid padding"),
                        (b"QUJD\n", "Invalid symbol 10, offset 4."), (b"QUJDR", "Invalid input length: 5")]:
        with pytest.raises(ToolError) as e:
            tool("base64-decode", data=text)
        assert str(e.value) == error


def test_python_jobs_read_as_objects_and_arrays():
    job = COORDINATOR_MESSAGES[4]["job"]
    assert tool("job", data=compact(job)) == compact(job)
    assert tool("job", data=compact(list(job.values()))) == compact(job)
    without_input = {k: v for k, v in job.items() if k != "input_data"}
    assert tool("job", data=compact(without_input)) == compact(job)


# ---- descriptors: 32-bit figures at their own precision ----


def f32(x: float) -> float:
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:  # beyond the 32-bit range
        return math.copysign(math.inf, x)


def f32_rule(x: float) -> str:
    """Shortest digits that read back to the same 32-bit value, laid out with plain notation for exponents -6..12."""
    if not math.isfinite(x):
        return "null"
    sign = "-" if math.copysign(1.0, x) < 0 else ""
    x = abs(x)
    if x == 0:
        return sign + "0.0"
    for p in range(1, 10):
        s = "%.*e" % (p - 1, x)
        if f32(float(s)) == x:
            break
    mantissa, exp = s.split("e")
    digits = mantissa.replace(".", "").rstrip("0") or "0"
    e = int(exp)
    if e < -6 or e > 12:
        return sign + digits[0] + ("." + digits[1:] if len(digits) > 1 else "") + "e" + ("+" if e >= 0 else "-") + str(abs(e))
    if e < 0:
        return sign + "0." + "0" * (-e - 1) + digits
    if e < len(digits) - 1:
        return sign + digits[: e + 1] + "." + digits[e + 1:]
    return sign + digits + "0" * (e - len(digits) + 1) + ".0"


def test_load_figures_are_written_at_32_bit_precision():
    figures = [f32(RNG.uniform(0, 1)) for _ in range(100)] + [f32(10.0 ** RNG.randrange(-12, 20) * RNG.random()) for _ in range(100)]
    figures += [f32(0.1), f32(1e13), f32(1e12), f32(1e-7), f32(0.000001), -0.0, f32(3.4028235e38)]
    load = {"cpu_usage": 1, "memory_usage": 0.5, "gpu_usage": figures, "active_plans": 0, "queue_depth": 0,
            "timestamp": "2024-05-05 08:07:09+02:00"}
    out = tool("load", data=compact(load)).decode()
    gpu = out[out.index('"gpu_usage":[') + len('"gpu_usage":['):out.index("],")]
    assert gpu.split(",") == [f32_rule(x) for x in figures]
    back = json.loads(out)
    assert [f32(x) for x in back["gpu_usage"]] == figures
    assert back["cpu_usage"] == 1.0 and back["timestamp"] == "2024-05-05T06:07:09Z"
    # The document form: the 64-bit number of the same value.
    doc = json.loads(tool("load", "doc", data=compact(load)))
    assert doc["gpu_usage"] == figures


def test_non_finite_figures_are_null_and_read_back():
    load = {"cpu_usage": None, "memory_usage": 0.5, "gpu_usage": [None, 1e39], "active_plans": 0, "queue_depth": 0,
            "timestamp": "2024-05-05T06:07:09Z"}
    assert json.loads(tool("load", data=compact(load)))["gpu_usage"] == [None, None]


def test_capabilities_document_form_is_sorted():
    caps = WORKER_MESSAGES[0]["capabilities"]
    assert tool("capabilities", data=compact(caps)) == compact(caps)
    assert tool("capabilities", "doc", data=compact(caps)) == sorted_compact(caps)
