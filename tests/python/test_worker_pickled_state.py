"""A fitted model runs where it was fitted: a worker at memory=M takes plans
whose pickled state is M/16 (8 MiB at 128 MiB) or whose filter holds 4 MiB,
and gives the local answer. Their Base64 text was once priced at twelve
bytes a byte, so the forward after such a fit (or the fit itself) was
refused for the worker's memory."""

import os
import sys

import pytest

from vorn import Graph

from pickled_filters import FitsALargeModel, HoldsALargeAttribute
from served_worker import ServedWorker

WORKER_PATH = os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", "")
MIB = 1024 * 1024


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    with ServedWorker(tmp_path_factory.mktemp("small"), WORKER_PATH, worker_id="pickled",
                      memory=128 * MIB) as w:
        w.health()
        w.address = f"ws://127.0.0.1:{w.port}"
        yield w


def test_a_model_of_a_sixteenth_of_the_memory_runs_where_it_was_fitted(small):
    g = Graph()
    g.node("model", FitsALargeModel(8 * MIB))
    g.add_worker(small.address)
    g.fit([1.0, 2.0, 3.0, 6.0])
    assert g.forward([4.0, 5.0]) == [1.0, 2.0]
    assert small.proc.poll() is None


def test_a_filter_holding_megabytes_runs(small):
    g = Graph()
    g.node("held", HoldsALargeAttribute(4 * MIB))
    g.add_worker(small.address)
    g.fit([1.0])
    assert g.forward([1.0, 2.5]) == [2.0, 5.0]
