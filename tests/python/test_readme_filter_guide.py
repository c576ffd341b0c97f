"""README.md runs as written: the first pipeline, the filter guide (whose
worked example fits what scikit-learn's own Pipeline fits), the studies
section, and the workers section, whose worker block is served in a process
of its own and whose client block runs as a script against it."""

import pathlib
import re
import subprocess
import sys

import pytest

from offline_python import OfflinePython
from served_worker import ServedWorker
from processes import HANG_DEADLINE

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def section_blocks(title):
    text = README.read_text(encoding="utf-8")
    start = text.index(f"## {title}\n")
    end = text.index("\n## ", start + 1)
    return re.findall(r"```python\n(.*?)```", text[start:end], flags=re.S)


def guide_blocks():
    return section_blocks("Writing a filter")


def test_first_pipeline_runs(capsys):
    [block] = section_blocks("A first pipeline")
    exec(compile(block, str(README), "exec"), {"__name__": "readme_first"})
    assert capsys.readouterr().out.startswith("[2.0, 4.0]\n")


def test_guide_examples_run_and_agree_with_a_scikit_learn_pipeline():
    np = pytest.importorskip("numpy")
    pytest.importorskip("sklearn")
    from sklearn.linear_model import Ridge
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import StandardScaler

    blocks = guide_blocks()
    assert len(blocks) >= 2
    ns = {"__name__": "readme_guide"}
    for block in blocks:
        exec(compile(block, str(README), "exec"), ns)

    pipe = Pipeline([("scale", StandardScaler()), ("ridge", Ridge(alpha=0.1))]).fit(ns["X"], ns["y"])
    assert np.allclose(ns["predicted"], pipe.predict(ns["X"][:3]), atol=1e-9)

    # The join of the guide, after two parallel branches of the same graph.
    import vorn

    g = vorn.Graph()
    g.node("left", ns["Standardize"]())
    g.node("right", ns["Standardize"]())
    g.node("join", ns["Join"]())
    g.edge("left", "join")
    g.edge("right", "join")
    g.fit(ns["X"])
    joined = np.asarray(g.forward(ns["X"][:4]))
    scaled = StandardScaler().fit(ns["X"]).transform(ns["X"][:4])
    assert joined.shape == (4, 6)
    assert np.allclose(joined, np.hstack([scaled, scaled]))


def test_studies_section_runs_and_its_claims_hold(capsys):
    import vorn

    [block] = section_blocks("Studies")
    ns = {"__name__": "readme_studies"}
    exec(compile(block, str(README), "exec"), ns)
    assert capsys.readouterr().out.splitlines()[-1] == "30 1.0"
    best = ns["best"]
    assert re.fullmatch(r"trial_\d{4}", best["id"])
    assert best["params"]["depth"] == float(int(best["params"]["depth"]))

    # The Bayesian strategy draws the points the random one draws with the same seed.
    def drawn(strategy):
        seen = []
        study = vorn.Study("s", ns["space"], strategy, 12, [("error", "minimize")], seed=7)
        study.run(lambda params: seen.append(params) or ns["objective"](params))
        return seen

    assert drawn("bayesian") == drawn("random")
    # A failed trial counts but is never the best.
    study = vorn.Study("f", ns["space"], "random", 3, [("error", "minimize")], seed=7)
    study.run(lambda params: 1 / 0 if params["loss"] == "l2" else {"error": 1.0})
    assert study.n_trials == 3
    assert study.best_trial is None or study.best_trial["params"]["loss"] == "l1"


def test_workers_section_runs_through_a_real_worker(tmp_path):
    pytest.importorskip("numpy")
    pytest.importorskip("sklearn")
    serve_block, client_block = section_blocks("Workers")
    [classes] = [b for b in guide_blocks() if "class Standardize" in b]
    # The worker's pip cannot reach an index: the filters' environment fails
    # once and they run under its plain interpreter.
    offline = OfflinePython(tmp_path)
    client = tmp_path / "client.py"
    # Port 0: the worker says in its start-up line which port it bound.
    with ServedWorker(tmp_path, offline.path, script=serve_block.replace("8080", "0")) as worker:
        client.write_text(classes + "\n\n" + client_block.replace("8080", str(worker.port)))
        worker.health()
        done = subprocess.run([sys.executable, str(client)], capture_output=True, text=True, timeout=HANG_DEADLINE)
        assert done.returncode == 0, done.stderr + "\n".join(worker.stderr_lines())
        # shutdown_workers() ended the worker.
        assert worker.proc.wait(HANG_DEADLINE) == 0
    assert len(offline.venvs()) == 1, offline.calls()
