"""A chain of differentiable filters fitted on a real worker, where it is one
Composite step: every fitted state comes back (what a filter without
state_dict returned from its fit, the weights of one with it), and a forward
afterwards, remote or local, runs on them. The PyTorch tests run only where
torch is installed (see the README)."""

import os
import sys

import pytest

from vorn import Graph

import composite_filters as cf
from remote_filters import Scale
from served_worker import ServedWorker

WORKER_PATH = os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", "")

X = [1.0, 2.0, 4.0, 9.0]
Y = [0.0, 1.0, 2.0, 3.0]


@pytest.fixture(scope="module")
def worker(tmp_path_factory):
    with ServedWorker(tmp_path_factory.mktemp("worker"), WORKER_PATH, worker_id="composite") as w:
        w.health()
        w.address = f"ws://127.0.0.1:{w.port}"
        yield w


def chain(*filters, workers=()):
    g = Graph()
    for i, f in enumerate(filters):
        g.node(f"n{i}", f)
        if i:
            g.edge(f"n{i - 1}", f"n{i}")
    for address in workers:
        g.add_worker(address)
    return g


def fitted(filters, workers=()):
    g = chain(*filters(), workers=workers)
    g.fit(X, Y)
    return g


def test_a_differentiable_chain_is_one_composite_step():
    assert chain(cf.Standardize(), cf.Weights(2.0)).compile("no_cache")["plan_text"] == "Composite[n0 → n1]\n"


def test_a_composite_fit_on_a_worker_brings_every_state_back(worker):
    def filters():
        return cf.Standardize(), cf.Weights(2.0)

    local = fitted(filters)
    remote = fitted(filters, [worker.address])
    assert remote.forward([3.0, 5.0]) == local.forward([3.0, 5.0])
    # A node forced local makes the forward local: it runs on the states the
    # worker sent back, the standardizer's among them.
    remote.node("here", Scale(1.0), target="local")
    remote.edge("n1", "here")
    assert remote.forward([3.0, 5.0]) == local.forward([3.0, 5.0])


def test_torch_without_an_optimizer_gives_the_local_result(worker):
    pytest.importorskip("torch")

    def filters():
        return cf.Standardize(), cf.Linear()

    local = fitted(filters)
    remote = fitted(filters, [worker.address])
    assert remote.forward(X) == local.forward(X)


def test_torch_with_an_optimizer_takes_one_step_per_fit(worker):
    torch = pytest.importorskip("torch")

    remote = fitted(lambda: (cf.Standardize(), cf.TrainedLinear()), [worker.address])

    # The same step here: the standardized input through the seeded layer,
    # the mean squared error against the labels as given, one SGD step.
    expected = cf.TrainedLinear()
    state = cf.Standardize().fit(X, None)
    z = torch.tensor(cf.Standardize().forward(X, state), dtype=torch.float32)
    loss = torch.nn.functional.mse_loss(expected._layer(z.reshape(-1, 1)).reshape(-1), torch.tensor(Y))
    loss.backward()
    expected.optimizer.step()
    want = expected.forward(cf.Standardize().forward([3.0, 5.0], state), {})
    untrained = cf.Linear().forward(cf.Standardize().forward([3.0, 5.0], state), {})

    got = remote.forward([3.0, 5.0])
    assert got == pytest.approx(want, abs=1e-6)
    assert got != pytest.approx(untrained, abs=1e-6)
