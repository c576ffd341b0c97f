"""What a worker is asked to install for a filter, and what it does when it
cannot: the requirements are the installed distributions that provide the
filter module's imports, pinned to the versions installed here (never the
bare import names, never the standard library or vorn itself); a worker whose
environment cannot be built falls back to its plain interpreter and does not
try again for the next ten minutes, saying why once on its standard error, and
a plan that then fails tells its client why the environment failed."""

import base64
import importlib.metadata
import json
import os
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import cloudpickle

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


    class NeedsItsPackages:
        def fit(self, x, y=None):
            raise ModuleNotFoundError("No module named 'only_in_its_environment'")

        def forward(self, x, state):
            return x
''')

# A user's module, outside any distribution, whose filter uses numpy.
NUMPY_MEAN_MODULE = textwrap.dedent("""
        import numpy


        class Mean:
            def fit(self, x, y=None):
                return {"m": float(numpy.mean(x))}

            def forward(self, x, state):
                return [v - state["m"] for v in x]
""")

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


def test_requirements_follow_what_the_module_holds_at_each_node(tmp_path, filter_module, monkeypatch):
    # The same class twice: a module that gains a name between two nodes (a
    # notebook's next cell) is asked for again, never answered from the class.
    scaler = filter_module.StandardScaler
    monkeypatch.delattr(filter_module, "StandardScaler")
    with FakeWorkerPeer(tmp_path) as peer:
        g = Graph()
        g.node("before", filter_module.Center())
        filter_module.StandardScaler = scaler
        g.node("after", filter_module.Center())
        g.edge("before", "after")
        g.add_worker(peer.address)
        with pytest.raises(RuntimeError, match=REFUSAL):
            g.fit([1.0, 2.0])
        [message] = peer.messages(1)
    sent = {f["node_id"]: f["requirements"] for f in json.loads(message["text"])["plan"]["filters"]}
    assert sent == {"before": pins("numpy"), "after": sorted(pins("numpy", "scikit-learn"))}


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


def test_a_plan_failing_on_the_fallback_tells_why_its_environment_failed(tmp_path, filter_module):
    offline = OfflinePython(tmp_path)
    why = ("\nThe plan ran on the worker's own Python because its environment could not be prepared: "
           "pip install failed:\nERROR: No matching distribution found (no index)")
    with ServedWorker(tmp_path, offline.path, worker_id="offline-why") as worker:
        worker.health()
        g = Graph()
        g.node("n", filter_module.NeedsItsPackages())
        g.add_worker(f"ws://127.0.0.1:{worker.port}")
        # The first plan tried the preparation; the second skipped it (the
        # failure is remembered) and is told all the same.
        for _ in range(2):
            with pytest.raises(RuntimeError) as err:
                g.fit([1.0, 2.0])
            text = str(err.value)
            assert text.startswith("remote: "), text
            assert "only_in_its_environment" in text
            assert text.endswith(why), text
    assert len(offline.venvs()) == 1, offline.calls()


# ---- which modules travel by value -------------------------------------------


@pytest.fixture
def target_install(tmp_path, monkeypatch):
    """A package installed as "pip --target" installs one: its files and the
    dist-info that provides it in one directory on the search path, no
    site-packages in sight. Beside it, a plain project module, which a second
    distribution in that directory claims by name without holding its file
    (as a project installed in development mode, or shadowed, would be), and
    a filter module that imports both."""
    uid = tmp_path.name.replace("-", "_")
    target = tmp_path / "target"
    project = tmp_path / "project"
    names = SimpleNamespace(pkg=f"targetpkg_{uid}", plain=f"plainmod_{uid}", filters=f"travel_filters_{uid}")
    (target / names.pkg).mkdir(parents=True)
    (target / names.pkg / "__init__.py").write_text("def offset(v):\n    return [x + 1.0 for x in v]\n")
    for dist, version, top, files in (
        ("target_dist", "2.5", names.pkg, [f"{names.pkg}/__init__.py"]),
        ("claims_plain", "0.1", names.plain, ["claims_plain.pth"]),
    ):
        info = target / f"{dist}-{version}.dist-info"
        info.mkdir()
        (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {dist.replace('_', '-')}\nVersion: {version}\n")
        (info / "top_level.txt").write_text(top + "\n")
        (info / "RECORD").write_text("".join(f"{f},,\n" for f in files + [f"{info.name}/METADATA"]))
    project.mkdir()
    (project / f"{names.plain}.py").write_text("def double(v):\n    return [2 * x for x in v]\n")
    (project / f"{names.filters}.py").write_text(textwrap.dedent(f'''
        import {names.pkg}
        import {names.plain}


        class Both:
            _kind = "stateless"

            def fit(self, x, y=None):
                return {{}}

            def forward(self, x, state):
                return {names.plain}.double({names.pkg}.offset(x))
    '''))
    monkeypatch.syspath_prepend(str(target))
    monkeypatch.syspath_prepend(str(project))
    yield SimpleNamespace(module=__import__(names.filters), target=target, names=names)
    for name in vars(names).values():
        module = sys.modules.pop(name, None)
        if module is not None:
            try:
                cloudpickle.unregister_pickle_by_value(module)
            except ValueError:
                pass


def _loads_where(pickled, path, tmp_path):
    """forward([1.0]) of the pickled filter in a fresh interpreter whose only
    extra search path is `path`, or the exception it raised."""
    script = textwrap.dedent("""
        import base64, pickle, sys
        try:
            print(pickle.loads(base64.b64decode(sys.argv[1])).forward([1.0], None))
        except Exception as e:
            print(type(e).__name__, e)
    """)
    env = dict(os.environ, PYTHONPATH=str(path))
    done = subprocess.run([sys.executable, "-c", script, base64.b64encode(pickled).decode()],
                          env=env, cwd=tmp_path, capture_output=True, text=True, timeout=60)
    return done.stdout.strip()


def test_a_module_an_installed_distribution_provides_travels_by_reference(tmp_path, target_install):
    names = target_install.names
    with FakeWorkerPeer(tmp_path) as peer:
        g = Graph()
        g.node("both", target_install.module.Both())
        g.add_worker(peer.address)
        with pytest.raises(RuntimeError, match=REFUSAL):
            g.fit([1.0])
        [message] = peer.messages(1)
    [sent] = json.loads(message["text"])["plan"]["filters"]
    # Named as the distribution that provides it, at its version; the claim
    # on the plain module's name, without its file, makes no requirement.
    assert sent["requirements"] == ["target-dist==2.5"]
    registered = cloudpickle.cloudpickle._PICKLE_BY_VALUE_MODULES
    assert names.filters in registered and names.plain in registered
    assert names.pkg not in registered
    pickled = base64.b64decode(sent["pickled_filter"])
    # By reference: the worker imports the package (and needs it); the
    # project's modules travel inside the bytes.
    assert _loads_where(pickled, target_install.target, tmp_path) == "[4.0]"
    assert _loads_where(pickled, tmp_path / "nowhere", tmp_path) == (
        f"ModuleNotFoundError No module named '{names.pkg}'")


def test_unreadable_distribution_metadata_falls_back_to_where_modules_lie(tmp_path, monkeypatch):
    # The map of distributions cannot be read: node() still works, a project
    # module still travels by value, and a module in a site-packages
    # directory (numpy) by reference; nothing is named as a requirement.
    def broken():
        raise OSError("unreadable RECORD")

    monkeypatch.setattr(importlib.metadata, "packages_distributions", broken)
    monkeypatch.syspath_prepend(str(tmp_path))  # a search path of its own: the map is read again
    name = f"np_user_{tmp_path.name}".replace("-", "_")
    (tmp_path / f"{name}.py").write_text(NUMPY_MEAN_MODULE)
    module = __import__(name)
    try:
        with FakeWorkerPeer(tmp_path) as peer:
            g = Graph()
            g.node("mean", module.Mean())
            g.add_worker(peer.address)
            with pytest.raises(RuntimeError, match=REFUSAL):
                g.fit([1.0, 3.0])
            [message] = peer.messages(1)
        [sent] = json.loads(message["text"])["plan"]["filters"]
        assert sent["requirements"] == []
        registered = cloudpickle.cloudpickle._PICKLE_BY_VALUE_MODULES
        assert module.__name__ in registered and "numpy" not in registered
    finally:
        sys.modules.pop(module.__name__, None)
        cloudpickle.unregister_pickle_by_value(module)


def test_the_distribution_map_is_read_again_only_when_installs_change(tmp_path, monkeypatch):
    # A script run from a busy directory (/tmp) has it on its search path:
    # files written there must not make every node() read every installed
    # distribution's metadata again; a distribution installed there must.
    reads = []
    real = importlib.metadata.packages_distributions

    def counted():
        reads.append(1)
        return real()

    monkeypatch.setattr(importlib.metadata, "packages_distributions", counted)
    busy = tmp_path / "busy"
    busy.mkdir()
    monkeypatch.syspath_prepend(str(busy))
    name = f"busy_filters_{tmp_path.name}".replace("-", "_")
    (busy / f"{name}.py").write_text(NUMPY_MEAN_MODULE)
    module = __import__(name)
    try:
        g = Graph()
        g.node("first", module.Mean())
        assert len(reads) == 1  # a new search path: read once
        for i in range(3):
            (busy / f"scratch-{i}.log").write_text("x")
            os.utime(busy, ns=(i + 1, (i + 1) * 10**9))  # a time of its own, whatever the clock's grain
            g.node(f"scratch{i}", module.Mean())
        assert len(reads) == 1
        info = busy / "newdist-1.0.dist-info"
        info.mkdir()
        (info / "METADATA").write_text("Metadata-Version: 2.1\nName: newdist\nVersion: 1.0\n")
        os.utime(busy, ns=(99, 99 * 10**9))
        g.node("after_install", module.Mean())
        assert len(reads) == 2
    finally:
        sys.modules.pop(name, None)
        cloudpickle.unregister_pickle_by_value(module)
