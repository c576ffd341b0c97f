"""The filter guide in README.md: its code runs as written, and the worked
example fits what scikit-learn's own Pipeline fits."""

import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def guide_blocks():
    text = README.read_text(encoding="utf-8")
    start = text.index("## Writing a filter")
    end = text.index("\n## ", start + 1)
    return re.findall(r"```python\n(.*?)```", text[start:end], flags=re.S)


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
