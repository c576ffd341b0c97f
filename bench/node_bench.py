"""node() of a filter whose class was seen before, against cloudpickle.dumps of
the same object (the one part of node() that must stay: the pickled bytes a
worker receives). The filter's class lives in this script, so both pickle it
by value, and the script imports numpy, so node() also pins a requirement.
Graphs of 50 nodes are built afresh in every round; node() and dumps are timed
in alternate rounds so that load hits them alike, and the median round counts.

Goal: node() at most 3x cloudpickle.dumps.
Run: .venv/bin/python bench/node_bench.py [rounds]
"""

import os
import statistics
import sys
import time

import cloudpickle
import numpy as np

import vorn

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 40
NODES = 50


class Scale:
    """A trainable filter with one public setting."""

    def __init__(self, k):
        self.k = k

    def fit(self, x, y=None):
        return {"mean": float(np.mean(x))}

    def forward(self, x, state):
        return (np.asarray(x) * self.k - state["mean"]).tolist()


def per_call_us(fn, calls):
    start = time.perf_counter()
    fn()
    return (time.perf_counter() - start) / calls * 1e6


def build(filters):
    g = vorn.Graph()
    for f in filters:
        g.node(f)
    return g


def main():
    filters = [Scale(float(i)) for i in range(NODES)]
    build(filters[:1])  # the class is seen before every timed node()
    node_us, dumps_us = [], []
    for _ in range(ROUNDS):
        node_us.append(per_call_us(lambda: build(filters), NODES))
        dumps_us.append(per_call_us(lambda: [cloudpickle.dumps(f) for f in filters], NODES))
    node, dumps = statistics.median(node_us), statistics.median(dumps_us)
    load = os.getloadavg()[0]
    print(f"node():             {node:8.1f} us per node (median of {ROUNDS} graphs of {NODES})")
    print(f"cloudpickle.dumps:  {dumps:8.1f} us per object")
    print(f"node / dumps:       {node / dumps:8.2f}  (goal <= 3)   load {load:.2f}")


if __name__ == "__main__":
    main()
