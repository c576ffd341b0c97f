"""Study, trial and population events against Python's json, the reader of every event text.

What vorn writes must load through `json.loads` to exactly the members and values
that were meant, in declaration order, and what `json.dumps` writes must read
back through vorn. The C++ side is driven through `vorn_event_tool` (stdin to
stdout), found through VORN_EVENT_TOOL or in the C++ test build.
"""

import json
import math
import os
import random
import struct
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
TOOL = Path(os.environ.get("VORN_EVENT_TOOL", ROOT / "build" / "test" / "tools" / "vorn_event_tool"))

pytestmark = pytest.mark.skipif(
    not TOOL.exists(), reason=f"C++ peer tool {TOOL} is not built (./scripts/test builds it; or set VORN_EVENT_TOOL)")


class ToolError(Exception):
    pass


def tool(mode: str, text: str) -> str:
    proc = subprocess.run([str(TOOL), mode], input=text.encode(), capture_output=True, check=False)
    if proc.returncode == 1:
        raise ToolError(proc.stderr.decode().strip())
    assert proc.returncode == 0, proc.stderr.decode()
    return proc.stdout.decode()


def compact(doc, **kw) -> str:
    return json.dumps(doc, separators=(",", ":"), ensure_ascii=False, allow_nan=False, **kw)


METRIC = {"name": "acc", "value": 0.5, "step": 2, "timestamp": "2024-01-02T12:00:00Z"}

# Events as Python writes them, members in declaration order after the tag.
EVENTS = [
    {"event_type": "TrialStarted", "study_id": "study_17f3a2b4c5d6e7f8", "trial_id": "trial_0000",
     "params": {"lr": 0.01, "units": 64}},
    {"event_type": "TrialMetric", "study_id": "s", "trial_id": "t", "metric": METRIC},
    {"event_type": "TrialPruned", "study_id": "s", "trial_id": "t", "step": 3, "reason": "plateau"},
    {"event_type": "TrialCompleted", "study_id": "s", "trial_id": "t", "final_metrics": [METRIC, METRIC]},
    {"event_type": "TrialCompleted", "study_id": "s", "trial_id": "t", "final_metrics": []},
    {"event_type": "TrialFailed", "study_id": "s", "trial_id": "t", "error": 'execution error at node `n`: "x"\n'},
    {"event_type": "StudyStarted", "study_id": "s", "name": "séance ✓", "total_trials": 18446744073709551615},
    {"event_type": "StudyProgress", "study_id": "s", "completed": 1, "total": 10, "best_value": 0.93},
    {"event_type": "BestUpdated", "study_id": "s", "trial_id": "t", "value": -2.5,
     "params": {"act": "relu", "nested": [1, None, True, {"b": 1, "a": 2}]}},
    {"event_type": "ParetoUpdated", "study_id": "s", "front_size": 3},
    {"event_type": "StudyCompleted", "study_id": "s", "best_trial_id": "", "best_value": 0.75},
    {"event_type": "GenerationStarted", "study_id": "s", "generation": 1, "population_size": 20},
    {"event_type": "GenerationCompleted", "study_id": "s", "generation": 1, "best_fitness": 2.5,
     "mean_fitness": 0.125},
    {"event_type": "MemberExploited", "study_id": "s", "generation": 4, "replaced_id": "m1", "donor_id": "m2"},
]


def sorted_params(doc):
    """The form our documents take: object members in ascending byte order of their keys."""
    if isinstance(doc, dict):
        return {k: sorted_params(doc[k]) for k in sorted(doc, key=str.encode)}
    if isinstance(doc, list):
        return [sorted_params(d) for d in doc]
    return doc


@pytest.mark.parametrize("event", EVENTS, ids=lambda e: e["event_type"])
def test_text_reads_back_exactly_as_python_wrote_it(event):
    expected = dict(event)
    if "params" in expected:
        expected["params"] = sorted_params(expected["params"])
    assert tool("json", compact(event)) == compact(expected)


@pytest.mark.parametrize("event", EVENTS, ids=lambda e: e["event_type"])
def test_document_form_lists_members_by_key(event):
    assert tool("doc", compact(event)) == compact(event, sort_keys=True)


def test_members_in_any_order_and_unknown_members_are_accepted():
    event = {"best_value": 1, "extra": {"x": [1, 2]}, "total": 2, "completed": 1, "study_id": "s",
             "event_type": "StudyProgress"}
    out = json.loads(tool("json", compact(event)))
    assert list(out) == ["event_type", "study_id", "completed", "total", "best_value"]
    assert out["best_value"] == 1.0 and isinstance(out["best_value"], float)


def random_double(rng: random.Random) -> float:
    while True:
        x = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        if math.isfinite(x):
            return x


def random_text(rng: random.Random) -> str:
    alphabet = ['"', "\\", "\n", "\t", "\x00", "\x1f", "\x7f", "a", "Z", " ", "é", "✓", "😀", "/"]
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 12)))


def test_random_texts_and_floats_survive_both_ways():
    rng = random.Random(7)
    for _ in range(200):
        event = {"event_type": "GenerationCompleted", "study_id": random_text(rng),
                 "generation": rng.getrandbits(64), "best_fitness": random_double(rng),
                 "mean_fitness": rng.choice([0.0, -0.0, 1e-7, 1e22, rng.uniform(-1, 1)])}
        for mode in ("json", "doc"):
            out = json.loads(tool(mode, compact(event)))
            assert out == event
            assert math.copysign(1.0, out["mean_fitness"]) == math.copysign(1.0, event["mean_fitness"])


@pytest.mark.parametrize(
    "event, error",
    [
        ({"event_type": "StudyCompleted", "study_id": "s", "best_trial_id": "", "best_value": None},
         "invalid type: null, expected f64"),
        (["TrialPruned", "s", "t", 3], "invalid length 3, expected struct variant Event::TrialPruned with 4 elements"),
        ({"event_type": "TrialPruned", "study_id": "s", "trial_id": "t", "step": -1, "reason": "r"},
         "invalid value: integer `-1`, expected usize"),
        ({"event_type": "StudyProgress", "study_id": "s", "completed": 1, "total": 2.5, "best_value": 1},
         "invalid type: floating point `2.5`, expected usize"),
        ({"event_type": "TrialCompleted", "study_id": "s", "trial_id": "t", "final_metrics": {}},
         "invalid type: map, expected a sequence"),
        ({"event_type": "GenerationStarted", "study_id": "s", "generation": 1}, "missing field `population_size`"),
    ],
)
def test_reader_error_texts(event, error):
    for mode in ("json", "doc"):
        with pytest.raises(ToolError) as err:
            tool(mode, compact(event))
        assert str(err.value) == error


def test_python_nan_spelling_is_not_json():
    # json.dumps writes NaN by default; that is no JSON number and must not read as one.
    text = json.dumps({"event_type": "StudyCompleted", "study_id": "s", "best_trial_id": "", "best_value": math.nan})
    with pytest.raises(ToolError):
        tool("json", text)
