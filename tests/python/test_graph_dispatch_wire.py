"""What a remote fit or forward sends, read by a stranger: a stand-in worker
(another process, websockets and json) records the AssignPlan and refuses
it, and the test reads the plan back with json, base64 and cloudpickle."""

import base64
import json
import re

import cloudpickle
import pytest

from vorn import Graph

from fake_worker_peer import REFUSAL, FakeWorkerPeer
from remote_filters import Mean, Merge, Scale


def tensor(values):
    return {"type": "Tensor", "data": {"values": values, "shape": [len(values)]}}


def sent_plan(peer, call):
    with pytest.raises(RuntimeError) as err:
        call()
    assert str(err.value) == f"remote: {REFUSAL}"
    [message] = peer.messages(1)
    doc = json.loads(message["text"])
    assert list(doc) == ["type", "plan"] and doc["type"] == "AssignPlan"
    return message["path"], doc["plan"]


def test_fit_of_a_chain(tmp_path):
    with FakeWorkerPeer(tmp_path) as peer:
        g = Graph()
        g.node("m", Mean())
        g.node("s", Scale(2.0))
        g.edge("m", "s")
        g.add_worker(peer.address, token="tk")
        path, plan = sent_plan(peer, lambda: g.fit([1.0, 2.0], [3.0, 4.0], batch_size=2))
    assert path == "/ws?token=tk"
    assert list(plan) == ["plan_id", "plan", "input", "filters", "mode", "metadata"]
    assert re.fullmatch(r"remote_plan_[0-9a-f]+", plan["plan_id"])
    assert plan["plan"] == {"Sequence": [{"Execute": {"node_id": "m"}}, {"Execute": {"node_id": "s"}}]}
    assert plan["input"] == {"source": "Inline", "value": tensor([1.0, 2.0])}
    assert plan["mode"] == {"Fit": {"y": tensor([3.0, 4.0]), "batch_size": 2}}
    # A chain: each node takes the one before it, as the worker assumes without metadata.
    assert plan["metadata"] == {}
    assert [(f["node_id"], f["state"], f["requirements"], f["trainable"]) for f in plan["filters"]] == [
        ("m", None, [], True), ("s", None, [], False)]
    scale = cloudpickle.loads(base64.b64decode(plan["filters"][1]["pickled_filter"]))
    assert type(scale).__name__ == "Scale" and scale.factor == 2.0
    assert repr(g).endswith("fitted=false)")


def test_forward_of_a_diamond_names_every_predecessor(tmp_path):
    with FakeWorkerPeer(tmp_path) as peer:
        g = Graph()
        g.node("a", Mean())
        g.node("b", Scale(3.0))
        g.node("c", Scale(5.0))
        g.node("m", Merge())
        for src, dst in [("a", "b"), ("a", "c"), ("b", "m"), ("c", "m")]:
            g.edge(src, dst)
        g.fit([1.0, 3.0])  # locally: no worker yet
        g.add_worker(peer.address)
        path, plan = sent_plan(peer, lambda: g.forward([5.0]))
    assert path == "/ws"
    assert plan["mode"] == "Forward"
    assert plan["metadata"] == {"output": "m", "predecessors": {"a": [], "b": ["a"], "c": ["a"], "m": ["b", "c"]}}
    # The states fitted locally travel with their filters.
    states = {f["node_id"]: f["state"] for f in plan["filters"]}
    assert states["a"] == {"type": "Json", "data": {"mean": 2.0}}
    assert plan["input"] == {"source": "Inline", "value": tensor([5.0])}


def test_data_store_input_travels_as_a_reference(tmp_path):
    store = tmp_path / "store"
    with FakeWorkerPeer(tmp_path) as peer:
        g = Graph()
        g.node("s", Scale(1.0))
        g.add_worker(peer.address)
        g.set_data_store("local", path=str(store))
        _, plan = sent_plan(peer, lambda: g.fit([1.0], [2.0]))
    [stored] = list(store.iterdir())
    assert plan["input"]["source"] == "Reference"
    assert str(stored) in json.dumps(plan["input"])
    # Labels always travel inline.
    assert plan["mode"]["Fit"]["y"] == tensor([2.0])
