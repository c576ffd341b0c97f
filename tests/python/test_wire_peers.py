"""Our value, metric and key wire forms against independent peers.

What vorn writes must read back identically through Python's `json` and the
`msgpack` package, and what those peers write must read through vorn. The C++
side is driven through the binding-free tool `vorn_wire_tool` (stdin to stdout),
found through VORN_WIRE_TOOL or in the C++ test build.
"""

import json
import math
import os
import random
import struct
import subprocess
from decimal import Decimal
from pathlib import Path

import msgpack
import pytest

ROOT = Path(__file__).resolve().parents[2]
TOOL = Path(os.environ.get("VORN_WIRE_TOOL", ROOT / "build" / "test" / "tools" / "vorn_wire_tool"))

pytestmark = pytest.mark.skipif(
    not TOOL.exists(), reason=f"C++ peer tool {TOOL} is not built (./scripts/test builds it; or set VORN_WIRE_TOOL)")


class ToolError(Exception):
    pass


def tool(*args: str, data: bytes) -> bytes:
    proc = subprocess.run([str(TOOL), *args], input=data, capture_output=True, check=False)
    if proc.returncode == 1:
        raise ToolError(proc.stderr.decode())
    assert proc.returncode == 0, proc.stderr.decode()
    return proc.stdout


# ---- the float rule and the canonical text, written independently in Python ----


def float_rule(x: float) -> str:
    """Shortest round-trip digits laid out by the float rule (null for NaN and the infinities)."""
    if math.isnan(x) or math.isinf(x):
        return "null"
    sign = "-" if math.copysign(1.0, x) < 0 else ""
    x = abs(x)
    if x == 0:
        return sign + "0.0"
    _, digit_tuple, exp = Decimal(repr(x)).as_tuple()
    digits = "".join(map(str, digit_tuple)).rstrip("0")
    n = len(digits)
    e = len(digit_tuple) - 1 + exp  # decimal exponent of the first digit
    if e < -5 or e > 15:
        text = digits[0] + ("." + digits[1:] if n > 1 else "") + "e" + ("+" if e >= 0 else "-") + str(abs(e))
    elif e < 0:
        text = "0." + "0" * (-e - 1) + digits
    elif e <= n - 2:
        text = digits[: e + 1] + "." + digits[e + 1 :]
    else:
        text = digits + "0" * (e - n + 1) + ".0"
    return sign + text


def canon_string(s: str) -> str:
    out = ['"']
    for ch in s:
        c = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch in "\b\t\n\f\r":
            out.append({"\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}[ch])
        elif c < 0x20:
            out.append("\\u%04x" % c)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def canon_doc(doc) -> str:
    if doc is None:
        return "null"
    if doc is True:
        return "true"
    if doc is False:
        return "false"
    if isinstance(doc, int):
        return str(doc)
    if isinstance(doc, float):
        return float_rule(doc)
    if isinstance(doc, str):
        return canon_string(doc)
    if isinstance(doc, list):
        return "[" + ",".join(canon_doc(d) for d in doc) + "]"
    items = sorted(doc.items(), key=lambda kv: kv[0].encode())
    return "{" + ",".join(canon_string(k) + ":" + canon_doc(v) for k, v in items) + "}"


def canon_tensor(values, shape) -> str:
    return (
        '{"type":"Tensor","data":{"values":['
        + ",".join(float_rule(v) for v in values)
        + '],"shape":['
        + ",".join(map(str, shape))
        + "]}}"
    )


def random_double(rng: random.Random) -> float:
    while True:
        x = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        if math.isfinite(x):
            return x


SPECIAL_FLOATS = [
    0.0, -0.0, 1.0, -2.5, 1e15, 1e16, 1.5e16, 2.0**53, 123456.789, 1e-5, 1e-6, 0.1 + 0.2,
    1.7976931348623157e308, 5e-324, 2.2250738585072014e-308, 0.1, 1 / 3, 123456789012345680.0,
    9.999999999999999e15, 1e-7, 1.5e-7, 1e300, 4.35, 100.0, 0.001,
]


def random_doc(rng: random.Random, depth: int = 0):
    kind = rng.randrange(9 if depth < 4 else 6)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return rng.choice([0, 1, 127, 128, 255, 256, 65535, 65536, 2**32, 2**64 - 1, rng.getrandbits(64)])
    if kind == 3:
        return rng.choice([-1, -32, -33, -128, -129, -32769, -(2**31) - 1, -(2**63), -rng.getrandbits(63)])
    if kind == 4:
        return random_double(rng) if rng.random() < 0.5 else rng.choice(SPECIAL_FLOATS)
    if kind == 5:
        alphabet = 'ab"\\/\b\t\n\f\r\x00\x01\x1f\x7f é€😀'
        return "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 40)))
    if kind in (6, 7):
        return [random_doc(rng, depth + 1) for _ in range(rng.randrange(0, 5))]
    keys = ["a", "b", "B", "é", "ab", "", "z\x01", "€", "😀", "type", "data"]
    return {rng.choice(keys): random_doc(rng, depth + 1) for _ in range(rng.randrange(0, 6))}


def same_doc(a, b) -> bool:
    """Structural equality that also tells 1 from 1.0 and -0.0 from 0.0."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same_doc(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same_doc(a[k], b[k]) for k in a)
    return a == b


# ---- JSON: Python writes, vorn reads and writes, Python reads ----


def test_tensor_floats_are_written_by_the_float_rule_and_read_back_exactly_by_python():
    rng = random.Random(7)
    values = SPECIAL_FLOATS + [random_double(rng) for _ in range(3000)]
    text = json.dumps({"type": "Tensor", "data": {"values": values, "shape": [len(values)]}})
    out = tool("value", "json", "json", data=text.encode()).decode()
    assert out == canon_tensor(values, [len(values)])
    back = json.loads(out)["data"]["values"]
    assert [struct.pack("<d", v) for v in back] == [struct.pack("<d", v) for v in values]


@pytest.mark.parametrize("indent", [None, 2])
def test_json_documents_written_by_python_come_back_canonical(indent):
    rng = random.Random(11)
    for _ in range(300):
        doc = random_doc(rng)
        text = json.dumps({"type": "Json", "data": doc}, indent=indent, ensure_ascii=rng.random() < 0.5)
        out = tool("value", "json", "json", data=text.encode()).decode()
        assert out == '{"type":"Json","data":' + canon_doc(doc) + "}"
        assert same_doc(json.loads(out)["data"], doc)


def test_buffered_reader_agrees_with_the_text_reader_on_python_output():
    rng = random.Random(12)
    docs = [{"type": "Json", "data": random_doc(rng)} for _ in range(50)]
    docs += [{"data": [0, 7, 255], "type": "Bytes"}, {"type": "Empty"}, {"data": None, "type": "Empty"}]
    docs += [{"data": {"shape": [2], "values": [1, 2.5]}, "type": "Tensor"}]
    for d in docs:
        text = json.dumps(d).encode()
        assert tool("value", "json-tree", "json", data=text) == tool("value", "json", "json", data=text)


def test_document_form_text_is_what_python_sorts_to():
    value = {"type": "Tensor", "data": {"values": [1.0, 2.5], "shape": [2]}}
    out = tool("value", "json", "doc", data=json.dumps(value).encode()).decode()
    assert out == '{"data":{"shape":[2],"values":[1.0,2.5]},"type":"Tensor"}'
    assert json.loads(out) == value


def test_nonfinite_tensor_values_are_written_as_null_and_read_back_as_nan():
    packed = msgpack.packb(["Tensor", [[1.0, float("nan"), float("inf"), -float("inf")], [4]]])
    out = tool("value", "msgpack", "json", data=packed).decode()
    assert out == '{"type":"Tensor","data":{"values":[1.0,null,null,null],"shape":[4]}}'
    again = json.loads(tool("value", "json", "doc", data=out.encode()))
    assert again["data"]["values"] == [1.0, None, None, None]


# ---- MessagePack: vorn's bytes are exactly what the msgpack package writes ----


def peer_value(value: dict):
    """The compact MessagePack structure of a value as the msgpack package would pack it."""
    kind = value["type"]
    if kind == "Empty":
        return ["Empty"]
    if kind == "Tensor":
        return ["Tensor", [value["data"]["values"], value["data"]["shape"]]]
    return [kind, value["data"]]


def sorted_doc(doc):
    if isinstance(doc, dict):
        return {k: sorted_doc(doc[k]) for k in sorted(doc, key=lambda k: k.encode())}
    if isinstance(doc, list):
        return [sorted_doc(d) for d in doc]
    return doc


def sample_values(rng: random.Random):
    yield {"type": "Empty"}
    yield {"type": "Bytes", "data": []}
    yield {"type": "Bytes", "data": [rng.randrange(256) for _ in range(300)]}
    yield {"type": "Tensor", "data": {"values": [], "shape": []}}
    yield {"type": "Tensor", "data": {"values": [1.0, 2.5], "shape": [2]}}
    n = 70000  # past the array 16 bound
    yield {"type": "Tensor", "data": {"values": [random_double(rng) for _ in range(n)], "shape": [n, 1, 300, 2**40]}}
    for _ in range(100):
        yield {"type": "Json", "data": random_doc(rng)}
    yield {"type": "Json", "data": {"s" * 40: "x" * 300, "big": ["y" * 70000]}}


def test_compact_msgpack_bytes_equal_the_peers_and_read_back():
    rng = random.Random(3)
    for value in sample_values(rng):
        text = canon_doc(value).encode() if value["type"] != "Tensor" else canon_tensor(
            value["data"]["values"], value["data"]["shape"]).encode()
        ours = tool("value", "json", "msgpack", data=text)
        structure = peer_value(value)
        if value["type"] == "Json":
            structure = ["Json", sorted_doc(value["data"])]
        assert ours == msgpack.packb(structure)
        assert tool("value", "msgpack", "json", data=ours) == tool("value", "json", "json", data=text)
        assert tool("value", "msgpack-tree", "json", data=ours) == tool("value", "json", "json", data=text)


def test_keyed_msgpack_is_the_peers_map_form():
    value = {"type": "Tensor", "data": {"values": [1.0, 2.5], "shape": [2]}}
    ours = tool("value", "json", "msgpack-keyed", data=json.dumps(value).encode())
    assert ours == msgpack.packb(value)
    assert msgpack.unpackb(tool("value", "json", "msgpack-keyed", data=b'{"type":"Empty"}')) == {"type": "Empty"}


@pytest.mark.parametrize(
    "structure,expected",
    [
        # integers and float 32 among the values are widened
        (["Tensor", [[1, 2, -3], [3]]], '{"type":"Tensor","data":{"values":[1.0,2.0,-3.0],"shape":[3]}}'),
        (["Tensor", {"shape": [2], "values": [0.5, 1.5]}], '{"type":"Tensor","data":{"values":[0.5,1.5],"shape":[2]}}'),
        ({"x": 1, "data": [9], "type": "Bytes", "z": None}, '{"type":"Bytes","data":[9]}'),
        ({"type": "Empty"}, '{"type":"Empty"}'),
        (["Empty", None], '{"type":"Empty"}'),
        ([1, {"b": 1, "a": [True, None]}], '{"type":"Json","data":{"a":[true,null],"b":1}}'),
        (["Json", {"k": float("nan"), "j": float("inf")}], '{"type":"Json","data":{"j":null,"k":null}}'),
    ],
)
def test_peer_msgpack_reads_through_both_routes(structure, expected):
    packed = msgpack.packb(structure)
    assert tool("value", "msgpack", "json", data=packed).decode() == expected
    assert tool("value", "msgpack-tree", "json", data=packed).decode() == expected


def test_float32_and_bin_from_the_peer():
    f32 = msgpack.packb(["Tensor", [[0.5, -1.25], [2]]], use_single_float=True)
    assert tool("value", "msgpack", "json", data=f32) == b'{"type":"Tensor","data":{"values":[0.5,-1.25],"shape":[2]}}'
    binary = msgpack.packb(["Bytes", b"\x00\xff"], use_bin_type=True)
    assert tool("value", "msgpack", "json", data=binary) == b'{"type":"Bytes","data":[0,255]}'
    with pytest.raises(ToolError):  # a bin is only taken straight from the bytes
        tool("value", "msgpack-tree", "json", data=binary)


def test_nan_bits_survive_a_msgpack_round_trip():
    payload = struct.pack(">d", struct.unpack("<d", struct.pack("<Q", 0x7FF8_0000_DEAD_BEEF))[0])
    packed = b"\x92\xa6Tensor\x92\x91\xcb" + payload + b"\x91\x01"
    assert tool("value", "msgpack", "msgpack", data=packed) == packed


def test_json_text_never_reads_as_msgpack():
    with pytest.raises(ToolError):
        tool("value", "msgpack", "json", data=b'{"type":"Empty"}')


# ---- metric records, plan summaries, cache keys, targets ----


def test_metric_records_read_python_timestamps_and_write_rfc3339():
    import datetime as dt

    stamp = dt.datetime(2024, 1, 2, 14, 0, 0, 120000, tzinfo=dt.timezone(dt.timedelta(hours=2)))
    record = {"name": "loss", "value": 0.5, "step": 3, "timestamp": stamp.isoformat()}
    out = tool("metric", data=json.dumps(record).encode()).decode()
    assert out == '{"name":"loss","value":0.5,"step":3,"timestamp":"2024-01-02T12:00:00.120Z"}'
    back = json.loads(out)
    assert dt.datetime.fromisoformat(back["timestamp"]) == stamp


def test_metric_record_lists_round_trip_through_python_json():
    rng = random.Random(9)
    records = []
    for i in range(300):
        value = random_double(rng) if i % 2 else rng.choice(SPECIAL_FLOATS + [7, -3])
        # Fractions as the writer spells them: none, 3, 6 or 9 digits.
        fraction = rng.choice(["", ".120", ".123456", ".123456789", ".000000005"])
        stamp = "2024-01-%02dT%02d:%02d:%02d" % (rng.randrange(1, 29), rng.randrange(24), rng.randrange(60), rng.randrange(60))
        records.append({"name": rng.choice(["loss", "acc", 'q"\\', "é€", ""]), "value": value,
                        "step": rng.choice([0, 1, 2**64 - 1, rng.getrandbits(64)]), "timestamp": stamp + fraction + "Z"})
    out = tool("metrics", data=json.dumps(records).encode()).decode()
    expected = "[" + ",".join(
        '{"name":%s,"value":%s,"step":%d,"timestamp":"%s"}'
        % (canon_string(r["name"]), float_rule(float(r["value"])), r["step"], r["timestamp"]) for r in records) + "]"
    assert out == expected
    back = json.loads(out)
    assert [struct.pack("<d", r["value"]) for r in back] == [struct.pack("<d", float(r["value"])) for r in records]
    assert [(r["name"], r["step"], r["timestamp"]) for r in back] == [(r["name"], r["step"], r["timestamp"]) for r in records]
    # Python's array form of the records reads the same.
    as_arrays = [[r["name"], r["value"], r["step"], r["timestamp"]] for r in records]
    assert tool("metrics", data=json.dumps(as_arrays).encode()).decode() == expected


def test_a_metric_value_written_as_null_reads_back_as_nan_and_stays_null():
    record = {"name": "loss", "value": float("nan"), "step": 1, "timestamp": "2024-01-02T12:00:00Z"}
    text = json.dumps(record).replace("NaN", "null")
    out = tool("metric", data=text.encode()).decode()
    assert out == '{"name":"loss","value":null,"step":1,"timestamp":"2024-01-02T12:00:00Z"}'
    assert json.loads(out)["value"] is None
    with pytest.raises(ToolError, match="invalid type: string \"x\", expected f64"):
        tool("metric", data=text.replace("null", '"x"').encode())


def test_plan_summary_and_cache_key_forms_match_the_peers():
    summary = {"parallel_branches": 0, "total_nodes": 3, "cached_nodes": 1}
    assert tool("plan-summary", data=json.dumps(summary).encode()) == b'{"total_nodes":3,"cached_nodes":1,"parallel_branches":0}'
    key = [b % 256 for b in range(120, 152)]
    assert json.loads(tool("cache-key", "json", data=json.dumps(key).encode())) == key
    assert tool("cache-key", "msgpack", data=json.dumps(key).encode()) == msgpack.packb(key)


def test_remote_target_msgpack_is_the_peers_one_entry_map():
    target = {"Tag": 'g"pu' + "x" * 40}
    assert json.loads(tool("remote-target", "json", data=json.dumps(target).encode())) == target
    assert tool("remote-target", "msgpack", data=json.dumps(target).encode()) == msgpack.packb(target)


def test_keys_and_targets_packed_by_the_peer_read_through_our_msgpack_tree():
    key = [b % 256 for b in range(200, 232)]
    assert tool("cache-key", "json", "msgpack-tree", data=msgpack.packb(key)) == json.dumps(key, separators=(",", ":")).encode()
    with pytest.raises(ToolError, match="^invalid type: byte array, expected an array of length 32$"):
        tool("cache-key", "json", "msgpack-tree", data=msgpack.packb(bytes(key), use_bin_type=True))
    # A variant named by its name, its index or a bin; the text as a str or a bin.
    for packed in ({"Tag": "gpu"}, {1: "gpu"}, {b"Tag": "gpu"}, {"Tag": b"gpu"}):
        out = tool("remote-target", "json", "msgpack-tree", data=msgpack.packb(packed, use_bin_type=True))
        assert json.loads(out) == {"Tag": "gpu"}
    with pytest.raises(ToolError, match="^invalid value: integer `2`, expected variant index 0 <= i < 2$"):
        tool("remote-target", "json", "msgpack-tree", data=msgpack.packb({2: "gpu"}))


def test_tiers_and_kinds_read_what_python_json_writes():
    for tier in ("Memory", "Local", "Remote"):
        for written in (tier, {tier: None}, {tier: {}}):
            assert tool("cache-tier", data=json.dumps(written).encode()) == json.dumps(tier).encode()
    for kind in ("Stateless", "Trainable", "Opaque"):
        for written in (kind, {kind: None}, {kind: {}}):
            assert tool("filter-kind", data=json.dumps(written).encode()) == json.dumps(kind).encode()
    with pytest.raises(ToolError, match="^unknown variant `memory`, expected one of `Memory`, `Local`, `Remote`$"):
        tool("cache-tier", data=b'"memory"')
    with pytest.raises(ToolError, match="^invalid type: sequence, expected unit$"):
        tool("filter-kind", data=b'{"Opaque":[]}')
