"""What a worker is asked to install for a filter, and what it does when it
cannot: the requirements are the installed distributions that provide the
filter module's imports, pinned to the versions installed here (never the
bare import names, never the standard library or vorn itself); a worker whose
environment cannot be built falls back to its plain interpreter and does not
try again for the next ten minutes, saying why once on its standard error, and
a plan that then fails tells its client why the environment failed."""

import base64
import fcntl
import importlib.metadata
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
from types import SimpleNamespace

import cloudpickle

import pytest

from vorn import Graph

from fake_worker_peer import REFUSAL, FakeWorkerPeer
from offline_python import PIP, OfflinePython
from processes import HANG_DEADLINE, kill, parent, running
from remote_filters import Scale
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


    class NeedsItsPackagesToForward:
        """Stateless; its forward of more than one value needs its packages.
        A barrier with `barrier=True`, so that it fails at its stream's end."""

        _kind = "stateless"

        def __init__(self, barrier=False):
            if barrier:
                self._stream_mode = "barrier"

        def fit(self, x, y=None):
            return {{}}

        def forward(self, x, state):
            if len(x) > 1:
                raise ModuleNotFoundError("No module named 'only_in_its_environment'")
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
    # The reason, once, on one line, with the requirements; the pins that
    # failed before it (the index is down for them too) are no lines of
    # their own; the worker's info events stay silent.
    fallbacks = [l for l in lines if "pip install failed" in l]
    assert fallbacks == [fallback_line("pip install failed: | ERROR: No matching distribution found (no index)",
                                       pins("numpy", "scikit-learn"))], lines
    assert not [l for l in lines if l.startswith(("Plan received", "Using venv", "Spawning"))]


def fallback_line(reason, requirements):
    """The one warning of an environment that could not be built."""
    return (f"Failed to create venv, falling back to system python: {reason} (requirements: "
            f"{', '.join(sorted(requirements))}; plans with these requirements use it for the next 10 minutes)")


# A pip killed outright (by the system's out-of-memory killer, say), without a word.
KILLED_PIP = """#!/bin/sh
echo "pip $*" >> '{log}'
kill -9 $$
"""


@pytest.mark.parametrize("pip, reason", [
    (PIP, "pip install failed:\nERROR: No matching distribution found (no index)"),
    # "pip install failed:" and nothing more, in the warning and in the error.
    (KILLED_PIP, "pip install failed: killed by signal 9"),
], ids=["no-index", "pip-killed"])
def test_a_plan_failing_on_the_fallback_tells_why_its_environment_failed(tmp_path, filter_module, pip, reason):
    offline = OfflinePython(tmp_path, pip)
    why = ("\nThe plan ran on python3 (the worker's default interpreter) because its environment could not be "
           "prepared: " + reason)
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
        lines = worker.stderr_lines()
    assert len(offline.venvs()) == 1, offline.calls()
    # Once, whatever plans met it since (each plan's own error line quotes it).
    assert [l for l in lines if "pip install failed" in l and not l.startswith("Plan failed: ")] == [
        fallback_line(reason.replace("\n", " | "), pins("numpy", "scikit-learn"))], lines


# A stream tells it as a plan does, whether it fails in a chunk or at its
# end (where a barrier runs).
@pytest.mark.parametrize("barrier", [False, True], ids=["chunk", "end"])
def test_a_stream_failing_on_the_fallback_tells_why_its_environment_failed(tmp_path, filter_module, barrier):
    offline = OfflinePython(tmp_path)
    why = ("\nThe plan ran on python3 (the worker's default interpreter) because its environment could not be "
           "prepared: pip install failed:\nERROR: No matching distribution found (no index)")
    with ServedWorker(tmp_path, offline.path, worker_id="offline-stream") as worker:
        worker.health()
        g = Graph()
        g.node("n", filter_module.NeedsItsPackagesToForward(barrier))
        g.fit([1.0])  # here, where one value needs no package
        g.add_worker(f"ws://127.0.0.1:{worker.port}")
        with pytest.raises(RuntimeError) as err:
            g.forward([1.0, 2.0, 3.0], stream=True, chunk_size=2)
    text = str(err.value)
    assert text.startswith("stream error: "), text
    assert "only_in_its_environment" in text
    assert text.endswith(why), text


def test_a_missing_build_watcher_is_said_once(tmp_path, filter_module, monkeypatch):
    # A package copied without its build watcher: the venv's command cannot
    # be started, and the warning said "Failed to create venv" twice.
    import vorn
    incomplete = tmp_path / "incomplete"
    shutil.copytree(os.path.dirname(vorn.__file__), incomplete / "vorn",
                    ignore=shutil.ignore_patterns("vorn-group-watcher", "__pycache__"))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [str(incomplete), os.environ.get("PYTHONPATH")])))
    offline = OfflinePython(tmp_path)
    missing = (f"the build's group watcher is missing: no runnable vorn-group-watcher at "
               f"{incomplete / 'vorn' / 'vorn-group-watcher'} (the package is incomplete)")
    with ServedWorker(tmp_path, offline.path, worker_id="no-watcher") as worker:
        worker.health()
        g = Graph()
        g.node("n", filter_module.NeedsItsPackages())
        g.add_worker(f"ws://127.0.0.1:{worker.port}")
        with pytest.raises(RuntimeError) as err:
            g.fit([1.0, 2.0])
        lines = worker.stderr_lines()
    assert str(err.value).endswith("because its environment could not be prepared: Failed to create venv: " + missing)
    assert [l for l in lines if "Failed to create venv" in l and not l.startswith("Plan failed: ")] == [
        fallback_line(missing, pins("numpy", "scikit-learn"))], lines
    assert not offline.venvs(), "no venv without a watcher"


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
                          env=env, cwd=tmp_path, capture_output=True, text=True, timeout=HANG_DEADLINE)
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


# ---- environments of streams, and builds outside the worker's lock ------------

# A wheel of an installed distribution, written from its recorded files.
WHEEL_OF_INSTALLED = textwrap.dedent("""
    import base64, hashlib, importlib.metadata as md, os, sys, zipfile
    dist = md.distribution(sys.argv[2])
    info = f"{dist.metadata['Name'].replace('-', '_')}-{dist.version}.dist-info"
    records = []
    wheel = os.path.join(sys.argv[1], f"{dist.metadata['Name'].replace('-', '_')}-{dist.version}-py3-none-any.whl")
    with zipfile.ZipFile(wheel, "w") as z:
        for f in dist.files:
            name = str(f)
            if "__pycache__" in name or name.startswith("..") or name.split("/")[-1] in (
                    "RECORD", "INSTALLER", "REQUESTED", "direct_url.json"):
                continue
            data = f.read_binary()
            z.writestr(name, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            records.append(f"{name},sha256={digest},{len(data)}")
        records.append(f"{info}/RECORD,,")
        z.writestr(f"{info}/RECORD", "\\n".join(records) + "\\n")
""")


@pytest.fixture
def wheel_only(tmp_path, monkeypatch):
    """A tiny distribution that only a local wheel directory provides: here
    it is on the search path (so node() names it as a requirement), and the
    worker's pip finds it, with the pickler the child needs, in that
    directory alone (no index). A filter module imports it."""
    uid = tmp_path.name.replace("-", "_")
    names = SimpleNamespace(pkg=f"wheelonly_{uid}", dist=f"wheel-only-{uid.replace('_', '-')}",
                            filters=f"wheel_filters_{uid}")
    target = tmp_path / "installed"
    (target / names.pkg).mkdir(parents=True)
    (target / names.pkg / "__init__.py").write_text("def triple(v):\n    return [3.0 * x for x in v]\n")
    info = target / f"{names.dist.replace('-', '_')}-1.0.dist-info"
    info.mkdir()
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {names.dist}\nVersion: 1.0\n")
    (info / "WHEEL").write_text("Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
    (info / "top_level.txt").write_text(names.pkg + "\n")
    (info / "RECORD").write_text(f"{names.pkg}/__init__.py,,\n{info.name}/METADATA,,\n{info.name}/WHEEL,,\n"
                                 f"{info.name}/top_level.txt,,\n{info.name}/RECORD,,\n")
    wheels = tmp_path / "wheels"
    wheels.mkdir()
    for dist in ("cloudpickle", names.dist):
        subprocess.run([sys.executable, "-c", WHEEL_OF_INSTALLED, str(wheels), dist], check=True, timeout=HANG_DEADLINE,
                       env=dict(os.environ, PYTHONPATH=str(target)))
    project = tmp_path / "project"
    project.mkdir()
    (project / f"{names.filters}.py").write_text(textwrap.dedent(f'''
        import {names.pkg}


        class Triple:
            _kind = "stateless"

            def fit(self, x, y=None):
                return {{}}

            def forward(self, x, state):
                return {names.pkg}.triple(x)
    '''))
    monkeypatch.syspath_prepend(str(target))
    monkeypatch.syspath_prepend(str(project))
    for name, value in (("PIP_NO_INDEX", "1"), ("PIP_FIND_LINKS", str(wheels)), ("PIP_CONFIG_FILE", os.devnull)):
        monkeypatch.setenv(name, value)
    yield SimpleNamespace(module=__import__(names.filters), names=names)
    for name in (names.filters, names.pkg):
        module = sys.modules.pop(name, None)
        if module is not None:
            try:
                cloudpickle.unregister_pickle_by_value(module)
            except ValueError:
                pass


def test_a_stream_runs_in_the_environment_of_its_filters_requirements(tmp_path, wheel_only):
    if subprocess.run([sys.executable, "-c", "import venv, ensurepip"], timeout=HANG_DEADLINE).returncode != 0:
        pytest.skip("this interpreter cannot build environments (venv, ensurepip)")
    # "python3" is this interpreter; the worker's own has no wheel_only package.
    with ServedWorker(tmp_path, os.pathsep.join([os.path.dirname(sys.executable), os.environ["PATH"]]),
                      worker_id="wheels") as worker:
        worker.health()
        g = Graph()
        g.node("t", wheel_only.module.Triple())
        x = [1.0, 2.0, 5.0]
        g.fit(x)  # here, where the package is installed
        g.add_worker(f"ws://127.0.0.1:{worker.port}")
        # The stream comes first: its own start builds the environment.
        streamed = g.forward(x, stream=True, chunk_size=2)
        plain = g.forward(x)
        lines = worker.stderr_lines()
    assert plain == [3.0, 6.0, 15.0]
    assert streamed == plain, lines
    assert not [l for l in lines if l.startswith("Failed to create venv")], lines


# A "python3" whose venvs get a pip that never answers: it notes its process
# id and sleeps, as pip does waiting for an index that never replies.
HANGING_PYTHON3 = """#!/bin/sh
if [ "$1" = -m ] && [ "$2" = venv ]; then
  for dir; do :; done
  mkdir -p "$dir/bin"
  printf '#!/bin/sh\\n[ "$1 $2 $3" = "-I -m ensurepip" ] && exit 0\\nexec "%s" "$@"\\n' '{python}' > "$dir/bin/python"
  printf '#!/bin/sh\\necho $$ >> "{pids}"\\nexec sleep 600\\n' > "$dir/bin/pip"
  chmod +x "$dir/bin/python" "$dir/bin/pip"
  exit 0
fi
exec '{python}' "$@"
"""

# A client in a process of its own, whose plan needs numpy: it waits for its
# environment until it is killed.
WAITING_CLIENT = """
import sys
sys.path.insert(0, sys.argv[1])
from vorn import Graph
import {module} as m
g = Graph()
g.node("mean", m.Mean())
g.add_worker(sys.argv[2])
g.fit([1.0, 3.0])
"""


def _wait_for(check, what, timeout=HANG_DEADLINE):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = check()
        if found:
            return found
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def _hanging_build(tmp_path, prefix):
    """A `python3` first on the returned PATH whose pip hangs (each pip's pid
    goes into the returned file), and a project module named `{prefix}_...`
    that requires numpy: (pids file, project folder, module name, PATH)."""
    bin_dir = tmp_path / "hanging-bin"
    bin_dir.mkdir()
    pids = tmp_path / "pip-pids"
    python3 = bin_dir / "python3"
    python3.write_text(HANGING_PYTHON3.format(python=sys.executable, pids=pids))
    python3.chmod(0o755)
    project = tmp_path / "project"
    project.mkdir()
    name = f"{prefix}_{tmp_path.name}".replace("-", "_")
    (project / f"{name}.py").write_text(NUMPY_MEAN_MODULE)
    path = os.pathsep.join([str(bin_dir), os.path.dirname(sys.executable), os.environ["PATH"]])
    return pids, project, name, path


# A served worker whose info events reach its standard error too, as bare
# messages (what an unconfigured worker writes of its warnings).
SERVE_WITH_INFO = textwrap.dedent("""
    import logging
    logging.basicConfig(level=logging.INFO, format="%(message)s")
    from vorn import Worker
    Worker(**json.loads(sys.argv[1])).serve()
""")


def _dropped_plan(line):
    """Whether `line` tells of a plan let go of because its client had gone
    before it started."""
    return line.startswith("Plan ") and line.endswith(" dropped: its connection closed before it started")


def _build_given_up(line):
    """Whether `line` tells of a plan's environment build that returned given
    up, its client gone."""
    return line.startswith("Plan ") and line.endswith(": the environment build was given up: its client has gone")


def test_a_hanging_environment_build_holds_no_other_client_and_ends_with_its_own(tmp_path):
    pids, project, name, path = _hanging_build(tmp_path, "hang_mean")
    with ServedWorker(tmp_path, path, script=SERVE_WITH_INFO, worker_id="hanging") as worker:
        worker.health()
        address = f"ws://127.0.0.1:{worker.port}"
        waiting = subprocess.Popen([sys.executable, "-c", WAITING_CLIENT.format(module=name), str(project), address],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            pid = int(_wait_for(lambda: pids.exists() and pids.read_text().split(), "the build's pip")[0])
            # Another client's plan without requirements runs meanwhile (in
            # a thread: a worker held by the build would never answer it).
            done = {}

            def other_client():
                g = Graph()
                g.node("s", Scale(2.0))
                g.add_worker(address)
                g.fit([1.0])
                done["out"] = g.forward([1.0, 2.0])

            other = threading.Thread(target=other_client, daemon=True)
            other.start()
            other.join(HANG_DEADLINE)
            assert done.get("out") == [2.0, 4.0], worker.stderr_lines()
            assert running(pid), "the build was still wanted"
            # Its client gone, the build is given up: its pip is killed.
            waiting.kill()
            waiting.wait(HANG_DEADLINE)
            _wait_for(lambda: not running(pid), "the pip of a build nobody waits for to end", timeout=HANG_DEADLINE)
            # The plan is let go of as its client goes; what the worker says
            # of the build it says before the build returns given up.
            worker.wait_for_line(_dropped_plan, timeout=HANG_DEADLINE)
            worker.wait_for_line(_build_given_up, timeout=HANG_DEADLINE)
        finally:
            waiting.kill()
            waiting.wait(HANG_DEADLINE)
            # A pip left by a failure here is the worker's child still:
            # killed so, never a process that took its id later.
            for p in (pids.read_text().split() if pids.exists() else []):
                if running(int(p)) and parent(int(p)) == worker.proc.pid:
                    kill(int(p))
        # Not the environment's failure: nothing was remembered of it.
        assert not [l for l in worker.stderr_lines() if l.startswith("Failed to create venv")]


def _build_dirs(envs):
    return sorted(p.name for p in envs.iterdir() if p.name.startswith(".build-"))


@pytest.mark.parametrize("by_group", [False, True], ids=["by-pid", "by-group"])
def test_a_worker_killed_mid_build_takes_its_pip_along_and_its_next_start_removes_the_build(tmp_path, by_group):
    # Killed outright, a worker once left its pip running for seconds and
    # the half-built environment on disk, and every restart built anew
    # beside it.
    pids, project, name, path = _hanging_build(tmp_path, "killed_mean")
    worker = ServedWorker(tmp_path, path, worker_id="killed", own_session=True)
    envs = worker.temp / "vorn-envs-killed"
    waiting = None
    try:
        worker.health()
        waiting = subprocess.Popen(
            [sys.executable, "-c", WAITING_CLIENT.format(module=name), str(project), f"ws://127.0.0.1:{worker.port}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pid = int(_wait_for(lambda: pids.exists() and pids.read_text().split(), "the build's pip")[0])
        if by_group:
            os.killpg(worker.proc.pid, signal.SIGKILL)
        else:
            os.kill(worker.proc.pid, signal.SIGKILL)
        worker.proc.wait(HANG_DEADLINE)
        # It would sleep ten minutes.
        _wait_for(lambda: not running(pid), "the pip of a killed worker to end", timeout=HANG_DEADLINE)
        [left] = _build_dirs(envs)
    finally:
        if waiting is not None:
            waiting.kill()
            waiting.wait(HANG_DEADLINE)
        worker.close()
    # Beside it, a complete environment and a build that a live process holds.
    complete = envs / "env-reqs-kept-py3.12"
    (complete / "bin").mkdir(parents=True)
    (complete / "lockfile.json").write_text("{}")
    held = envs / ".build-env-reqs-held-py3.12-1f"
    held.mkdir()
    holder = os.open(held, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(holder, fcntl.LOCK_EX)
        with ServedWorker(tmp_path, path, worker_id="killed") as again:
            again.health()
        assert _build_dirs(envs) == [held.name] != [left]
        assert (complete / "lockfile.json").read_text() == "{}"
    finally:
        os.close(holder)
