"""What a worker is asked to install for a filter, and what it does when it
cannot: the requirements are the installed distributions that provide the
filter module's imports, pinned to the versions installed here (never the
bare import names, never the standard library or vorn itself); a worker whose
environment cannot be built falls back to its plain interpreter and does not
try again for the next ten minutes, saying why once on its standard error."""

import importlib.metadata
import json
import subprocess
import sys
import textwrap

import pytest

from vorn import Graph

from fake_worker_peer import REFUSAL, FakeWorkerPeer
from offline_python import OfflinePython
from served_worker import ServedWorker

np = pytest.importorskip("numpy")
pytest.importorskip("sklearn")

FILTER_MODULE = textwrap.dedent('''
    import json
    import os

    import numpy as np
    from sklearn.preprocessing import StandardScaler

    import vorn
    import {nodist}
    {shadow}


    class Center:
        def fit(self, x, y=None):
            return {{"m": np.asarray(x).mean(axis=0).tolist()}}

        def forward(self, x, state):
            return (np.asarray(x) - state["m"]).tolist()
''')

# A module object that says it is the standard library's "json" but lies in a
# site-packages directory, where a distribution claims that name too.
SHADOW = textwrap.dedent('''
    import types as _types
    json_shadow = _types.ModuleType("json")
    json_shadow.__file__ = os.path.join(os.path.dirname({nodist}.__file__), "..", "json", "__init__.py")
''')


def pins(*dists):
    return [f"{d}=={importlib.metadata.version(d)}" for d in dists]


@pytest.fixture
def filter_module(tmp_path, monkeypatch):
    """A filter module (by value: not in site-packages) importing numpy,
    scikit-learn, the standard library, vorn, a package in a site-packages
    directory that no distribution provides, and a stand-in "json" that a
    fake distribution claims."""
    name = f"reqs_filters_{tmp_path.name}".replace("-", "_")
    site = tmp_path / "fake" / "site-packages"
    nodist = f"nodist_{name}"
    (site / nodist).mkdir(parents=True)
    (site / nodist / "__init__.py").write_text("")
    dist_info = site / "json_shadow-1.0.dist-info"
    dist_info.mkdir()
    (dist_info / "METADATA").write_text("Metadata-Version: 2.1\nName: json-shadow\nVersion: 1.0\n")
    (dist_info / "top_level.txt").write_text("json\n")
    mods = tmp_path / "mods"
    mods.mkdir()
    (mods / f"{name}.py").write_text(FILTER_MODULE.format(nodist=nodist, shadow=SHADOW.format(nodist=nodist)))
    monkeypatch.syspath_prepend(str(site))
    monkeypatch.syspath_prepend(str(mods))
    module = __import__(name)
    yield module
    for m in (name, nodist):
        sys.modules.pop(m, None)


def test_requirements_are_pinned_installed_distributions(tmp_path, filter_module):
    with FakeWorkerPeer(tmp_path) as peer:
        g = Graph()
        g.node("c", filter_module.Center())
        g.add_worker(peer.address)
        with pytest.raises(RuntimeError, match=REFUSAL):
            g.fit([1.0, 2.0])
        [message] = peer.messages(1)
    [sent] = json.loads(message["text"])["plan"]["filters"]
    # sklearn -> scikit-learn; no "sklearn", "vorn", "json", "os" or the
    # package nothing provides.
    assert sent["requirements"] == sorted(pins("numpy", "scikit-learn"))


def test_failed_environment_is_built_once_and_its_reason_shown_once(tmp_path, filter_module):
    offline = OfflinePython(tmp_path)
    with ServedWorker(tmp_path, offline.path, worker_id="offline") as worker:
        worker.health()
        g = Graph()
        g.node("c", filter_module.Center())
        g.add_worker(f"ws://127.0.0.1:{worker.port}")
        x = [1.0, 2.0, 6.0]
        g.fit(x)
        first = g.forward(x)
        second = g.forward(x)
        lines = worker.stderr_lines()
    local = Graph()
    local.node("c", filter_module.Center())
    local.fit(x)
    assert np.allclose(np.asarray(first), np.asarray(local.forward(x)))
    assert np.allclose(np.asarray(second), np.asarray(first))
    # Three plans, one environment build, asked for the pinned distributions.
    assert len(offline.venvs()) == 1, offline.calls()
    assert offline.requirement_lines() == sorted(pins("numpy", "scikit-learn"))
    # The reason, once, on one line; the worker's info events stay silent.
    fallbacks = [l for l in lines if l.startswith("Failed to create venv, falling back to system python: ")]
    assert len(fallbacks) == 1, lines
    assert "No matching distribution found" in fallbacks[0]
    assert not [l for l in lines if l.startswith(("Plan received", "Using venv", "Spawning"))]
