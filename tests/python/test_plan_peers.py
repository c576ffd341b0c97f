"""Execution plans in their JSON and MessagePack forms against independent peers.

Plans are written here in Python as the JSON form describes them (a bare name
for `Empty`, otherwise a one-entry object from the variant name to its
content); `compact` and `keyed` derive the two MessagePack structures from that
by the field tables alone. What vorn writes must be what Python's `json` and
the `msgpack` package read (and, byte for byte, what they write for those
structures), and what they write must read back through vorn. The C++ side is
the tool `vorn_plan_tool` (stdin to stdout), found through VORN_PLAN_TOOL or in
a C++ build directory.
"""

import json
import os
import random
import subprocess
from pathlib import Path

import msgpack
import pytest

ROOT = Path(__file__).resolve().parents[2]


def find_tool() -> Path:
    env = os.environ.get("VORN_PLAN_TOOL")
    if env:
        return Path(env)
    for build in ("test", "compiler"):
        candidate = ROOT / "build" / build / "tools" / "vorn_plan_tool"
        if candidate.exists():
            return candidate
    return ROOT / "build" / "test" / "tools" / "vorn_plan_tool"


TOOL = find_tool()
pytestmark = pytest.mark.skipif(
    not TOOL.exists(), reason=f"C++ peer tool {TOOL} is not built (./scripts/test builds it; or set VORN_PLAN_TOOL)")


class ToolError(Exception):
    pass


def tool(src: str, dst: str, data: bytes) -> bytes:
    proc = subprocess.run([str(TOOL), src, dst], input=data, capture_output=True, check=False)
    if proc.returncode == 1:
        raise ToolError(proc.stderr.decode().strip())
    assert proc.returncode == 0, proc.stderr.decode()
    return proc.stdout


# ---- the plan's structure, from the field tables alone ----

FIELDS = {
    "Execute": ["node_id"],
    "Cached": ["node_id", "key"],
    "Loop": ["node_id", "body", "max_iterations"],
    "Branch": ["node_id", "arms"],
    "Remote": ["node_id", "target", "plan"],
    "Composite": ["node_ids"],
}
NESTED = {"body", "plan"}


def reshape(plan, struct):
    """The plan with every struct content rebuilt by `struct(name, values)`."""
    if plan == "Empty":
        return plan
    ((name, content),) = plan.items()
    if name in ("Sequence", "Parallel"):
        return {name: [reshape(p, struct) for p in content]}
    values = []
    for field in FIELDS[name]:
        v = content[field]
        if field in NESTED:
            v = reshape(v, struct)
        elif field == "arms":
            v = [[arm_name, reshape(p, struct)] for arm_name, p in v]
        values.append((field, v))
    return {name: struct(values)}


def compact(plan):
    return reshape(plan, lambda values: [v for _, v in values])


def keyed(plan):
    return reshape(plan, dict)


def json_text(plan) -> bytes:
    return json.dumps(plan, separators=(",", ":"), ensure_ascii=False).encode()


def ex(node_id):
    return {"Execute": {"node_id": node_id}}


def loop(node_id, body, max_iterations=None):
    return {"Loop": {"node_id": node_id, "body": body, "max_iterations": max_iterations}}


KEY = [(i * 37) % 256 for i in range(32)]

PLANS = {
    "empty": "Empty",
    "execute": ex("a"),
    "empty sequence": {"Sequence": []},
    "loop without maximum": loop("b", "Empty"),
    "loop with large maximum": loop("b", ex("x"), 2**64 - 1),
    "cached": {"Cached": {"node_id": "c", "key": KEY}},
    "composite": {"Composite": {"node_ids": ["x", "y", "z"]}},
    "branch with repeated arms": {
        "Branch": {"node_id": "b", "arms": [["yes", ex("y")], ["yes", "Empty"], ["else", {"Sequence": []}]]}
    },
    "remote by tag": {"Remote": {"node_id": "r", "target": {"Tag": "gpu"}, "plan": ex("r")}},
    "remote by worker": {
        "Remote": {"node_id": "g", "target": {"WorkerId": 'w"1'}, "plan": {"Composite": {"node_ids": ["g", "h"]}}}
    },
    "escaped and non-ASCII ids": ex('q"\\\t\n\x01\u00e9\u2192'),
    "long header forms": {
        "Sequence": [ex("k" * 32), ex("m" * 300), loop("l", "Empty", 70000)]
        + [{"Parallel": [ex(f"p{i}") for i in range(17)]}]
    },
    "nested": {
        "Sequence": [
            {"Parallel": [ex("a"), {"Cached": {"node_id": "c", "key": KEY}}, "Empty"]},
            loop("l", loop("inner", {"Composite": {"node_ids": ["x", "y"]}}, 0), 3),
            {"Branch": {"node_id": "b", "arms": [["yes", {"Remote": {"node_id": "r", "target": {"Tag": "t"},
                                                                     "plan": ex("r")}}]]}},
        ]
    },
}


@pytest.mark.parametrize("name", PLANS)
def test_our_json_is_what_python_json_writes_and_reads(name):
    plan = PLANS[name]
    ours = tool("json", "json", json_text(plan))
    assert ours == json_text(plan)
    assert json.loads(ours) == plan


@pytest.mark.parametrize("name", PLANS)
def test_our_msgpack_decodes_to_the_described_structure(name):
    plan = PLANS[name]
    ours = tool("json", "msgpack", json_text(plan))
    assert msgpack.unpackb(ours, raw=False) == compact(plan)
    # Shortest headers and integers, str never bin: the peer writes the same bytes.
    assert ours == msgpack.packb(compact(plan), use_bin_type=True)

    ours_keyed = tool("json", "msgpack-keyed", json_text(plan))
    decoded = msgpack.unpackb(ours_keyed, raw=False)
    assert decoded == keyed(plan)
    assert ours_keyed == msgpack.packb(keyed(plan), use_bin_type=True)  # keys in field order


@pytest.mark.parametrize("name", PLANS)
def test_what_python_msgpack_writes_reads_back_through_ours(name):
    plan = PLANS[name]
    for form in (compact(plan), keyed(plan)):
        for use_bin_type in (True, False):
            packed = msgpack.packb(form, use_bin_type=use_bin_type)
            assert json.loads(tool("msgpack", "json", packed)) == plan


def test_what_python_json_writes_reads_back_through_ours():
    # Spaces, shuffled keys, escaped non-ASCII, undeclared members and the array form.
    text = json.dumps(
        {"Sequence": [
            {"Loop": {"body": "Empty", "extra": {"deep": [1, 2]}, "node_id": "l\u00e9"}},
            {"Remote": ["r", {"Tag": "gpu"}, {"Execute": ["r"]}]},
            {"Empty": None},
            {"Empty": {}},
        ]},
        indent=2,
        ensure_ascii=True,
    )
    assert json.loads(tool("json", "json", text.encode())) == {
        "Sequence": [loop("l\u00e9", "Empty"), {"Remote": {"node_id": "r", "target": {"Tag": "gpu"},
                                                            "plan": ex("r")}}, "Empty", "Empty"]
    }


def test_keyed_fields_in_any_order_and_by_index_read_through_ours():
    packed = msgpack.packb({"Loop": {2: 5, "body": {"Execute": {0: "x"}}, "node_id": "l"}})
    assert json.loads(tool("msgpack", "json", packed)) == loop("l", ex("x"), 5)
    # Variant and field names as bin, as a peer that packs bytes would send them.
    packed = msgpack.packb({b"Composite": {b"node_ids": [b"a", "b"]}}, use_bin_type=True)
    assert json.loads(tool("msgpack", "json", packed)) == {"Composite": {"node_ids": ["a", "b"]}}


@pytest.mark.parametrize(
    "form, error",
    [
        ({9: None}, "invalid value: integer `9`, expected variant index 0 <= i < 9"),
        ({"Execute": ["a", "b"]}, "invalid length 2, expected 1 element in sequence"),
        ({"Loop": ["l", "Empty"]}, "invalid length 2, expected struct variant ExecutionPlan::Loop with 3 elements"),
        ({"Loop": ["l", "Empty", -1]}, "invalid value: integer `-1`, expected usize"),
        ({"Loop": ["l", "Empty", 2.5]}, "invalid type: floating point `2.5`, expected usize"),
        ({"Cached": ["c", bytes(32)]}, "invalid type: byte array, expected an array of length 32"),
        (b"Execute", "invalid type: byte array, expected string or map"),
    ],
)
def test_malformed_peer_msgpack_is_refused_with_the_readers_text(form, error):
    with pytest.raises(ToolError) as e:
        tool("msgpack", "json", msgpack.packb(form, use_bin_type=True))
    assert str(e.value) == error


# ---- random plans, every variant, both directions ----


def random_plan(rng: random.Random, depth: int):
    ident = lambda: rng.choice(["a", "b", "node", "x\u00e9", 'q"', "\\", "t\t"]) + str(rng.randrange(100))
    leaves = ["Empty", "Execute", "Cached", "Composite"]
    name = rng.choice(leaves if depth == 0 else leaves + ["Sequence", "Parallel", "Loop", "Branch", "Remote"])
    if name == "Empty":
        return "Empty"
    if name in ("Sequence", "Parallel"):
        return {name: [random_plan(rng, depth - 1) for _ in range(rng.randrange(4))]}
    if name == "Execute":
        return ex(ident())
    if name == "Cached":
        return {"Cached": {"node_id": ident(), "key": [rng.randrange(256) for _ in range(32)]}}
    if name == "Composite":
        return {"Composite": {"node_ids": [ident() for _ in range(rng.randrange(4))]}}
    if name == "Loop":
        maximum = rng.choice([None, 0, 127, 128, 255, 256, 65535, 65536, 2**32, 2**64 - 1])
        return loop(ident(), random_plan(rng, depth - 1), maximum)
    if name == "Branch":
        arms = [[ident(), random_plan(rng, depth - 1)] for _ in range(rng.randrange(3))]
        return {"Branch": {"node_id": ident(), "arms": arms}}
    target = {rng.choice(["WorkerId", "Tag"]): ident()}
    return {"Remote": {"node_id": ident(), "target": target, "plan": random_plan(rng, depth - 1)}}


def test_random_plans_agree_with_both_peers():
    rng = random.Random(20261214)
    for _ in range(60):
        plan = random_plan(rng, 4)
        ours = tool("json", "msgpack", json_text(plan))
        assert ours == msgpack.packb(compact(plan), use_bin_type=True), plan
        assert json.loads(tool("msgpack", "json", msgpack.packb(keyed(plan)))) == plan
