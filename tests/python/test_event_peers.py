"""Events in their JSON form against an independent peer, Python's json.

Each event is written here as the JSON form describes it: "event_type" first,
then the variant's fields in declaration order. What vorn writes must be
exactly what Python's json writes for that ordered structure (and so what
`json.loads` reads back); what Python writes, with whitespace and members in
any order, must read back through vorn. The C++ side is the tool
`vorn_event_tool` (stdin to stdout), found through VORN_EVENT_TOOL or in a C++
build directory.
"""

import json
import os
import random
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def find_tool() -> Path:
    env = os.environ.get("VORN_EVENT_TOOL")
    if env:
        return Path(env)
    for build in ("test", "runtime"):
        candidate = ROOT / "build" / build / "tools" / "vorn_event_tool"
        if candidate.exists():
            return candidate
    return ROOT / "build" / "test" / "tools" / "vorn_event_tool"


TOOL = find_tool()
pytestmark = pytest.mark.skipif(
    not TOOL.exists(), reason=f"C++ peer tool {TOOL} is not built (./scripts/test builds it; or set VORN_EVENT_TOOL)")


class ToolError(Exception):
    pass


def tool(out: str, data: bytes) -> bytes:
    proc = subprocess.run([str(TOOL), out], input=data, capture_output=True, check=False)
    if proc.returncode == 1:
        raise ToolError(proc.stderr.decode().strip())
    assert proc.returncode == 0, proc.stderr.decode()
    return proc.stdout


def compact(obj) -> bytes:
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()


def event(event_type, *fields):
    return dict([("event_type", event_type), *fields])


KEY = [(i * 37) % 256 for i in range(32)]

EVENTS = {
    "run started": event(
        "RunStarted",
        ("run_id", "worker_stream_p1"),
        ("plan_summary", {"total_nodes": 3, "cached_nodes": 0, "parallel_branches": 0}),
    ),
    "node started": event("NodeStarted", ("run_id", "r"), ("node_id", "n"), ("kind", "Trainable")),
    "node progress": event("NodeProgress", ("run_id", "r"), ("node_id", "n"), ("progress", 0.25)),
    "cache hit": event(
        "NodeCacheHit", ("run_id", "r"), ("node_id", "n"), ("key", KEY), ("tier", "Memory"), ("load_time", 3)
    ),
    "node completed": event(
        "NodeCompleted",
        ("run_id", "forward_1"),
        ("node_id", "scale"),
        ("duration", 12),
        ("output_summary", "Tensor(shape=[4, 2], len=8)"),
    ),
    "node failed with escapes": event(
        "NodeFailed", ("run_id", "r"), ("node_id", 'q"\\\t\n\x01\u00e9\u2192'), ("error", "say \"no\"")
    ),
    "run completed at the largest span": event("RunCompleted", ("run_id", "r"), ("duration", 2**64 - 1)),
    "run failed": event("RunFailed", ("run_id", "r"), ("error", "boom")),
    "trial started": event(
        "TrialStarted", ("study_id", "study_17f3"), ("trial_id", "trial_0000"), ("params", {"lr": 0.01, "units": 64})
    ),
    "study progress": event("StudyProgress", ("study_id", "s"), ("completed", 3), ("total", 10), ("best_value", 0.5)),
}


@pytest.mark.parametrize("name", EVENTS)
def test_our_text_is_what_python_json_writes_for_the_ordered_form(name):
    ev = EVENTS[name]
    ours = tool("json", compact(ev))
    assert ours == compact(ev)
    assert json.loads(ours) == ev


@pytest.mark.parametrize("name", EVENTS)
def test_we_read_python_text_with_whitespace_and_members_in_any_order(name):
    ev = EVENTS[name]
    items = list(ev.items())
    random.Random(name).shuffle(items)
    text = json.dumps(dict(items), indent=2).encode()
    assert tool("json", text) == compact(ev)


@pytest.mark.parametrize("name", EVENTS)
def test_document_form_lists_members_by_key(name):
    ev = EVENTS[name]
    assert tool("doc", compact(ev)) == json.dumps(ev, sort_keys=True, separators=(",", ":"),
                                                  ensure_ascii=False).encode()


def test_tag_may_be_a_variant_index_and_extra_members_are_ignored():
    text = json.dumps({"extra": [1, {"x": None}], "event_type": 7, "error": "boom", "run_id": "r"}).encode()
    assert tool("json", text) == compact(EVENTS["run failed"])


@pytest.mark.parametrize(
    "doc, error",
    [
        ({"event_type": "RunCompleted", "run_id": "r", "duration": -1}, "invalid value: integer `-1`, expected u64"),
        ({"event_type": "RunCompleted", "run_id": "r", "duration": 1.5},
         "invalid type: floating point `1.5`, expected u64"),
        ({"event_type": 21}, "invalid value: integer `21`, expected variant index 0 <= i < 21"),
        ({"event_type": "NodeStarted", "run_id": "r"}, "missing field `node_id`"),
        (["RunFailed", "r1"], "invalid length 1, expected struct variant Event::RunFailed with 2 elements"),
        ({"event_type": "NodeProgress", "run_id": "r", "node_id": "n", "progress": None},
         "invalid type: null, expected f32"),
    ],
)
def test_refusals_carry_the_readers_texts(doc, error):
    with pytest.raises(ToolError) as err:
        tool("json", json.dumps(doc).encode())
    assert str(err.value) == error
