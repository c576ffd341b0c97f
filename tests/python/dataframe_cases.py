"""One table of pandas DataFrames, each beside the numpy array of the same
data, for every place a value enters a graph: locally, on a worker and in the
worker's child. A DataFrame is taken by its rows, as numpy.asarray gives them,
never by its iteration (which gives its column labels); one that numpy gives
no numbers for is refused naming its type."""

import differential_filters as f

REFUSAL = "Cannot convert Python object to Value. Expected list, 2D list, dict, or JSON string."
DATAFRAME_REFUSAL = REFUSAL + " Got DataFrame, whose values are not all numbers."

FLAT = [1.0, 2.5, -3.0, 4.0]


# name: pd, np -> (DataFrame, the same data as a numpy array).
FRAMES = {
    "default-labels": lambda pd, np: (pd.DataFrame(np.arange(12.0).reshape(6, 2)), np.arange(12.0).reshape(6, 2)),
    "named-columns": lambda pd, np: (pd.DataFrame({"a": [1.5, 2.5, 3.5], "b": [-1.0, 0.0, 1.0]}),
                                     np.array([[1.5, -1.0], [2.5, 0.0], [3.5, 1.0]])),
    "integer-dtype": lambda pd, np: (pd.DataFrame(np.arange(6).reshape(3, 2), columns=["x", "y"]),
                                     np.arange(6).reshape(3, 2)),
    "one-column": lambda pd, np: (pd.DataFrame({"v": [10.0, 20.0, 30.0]}), np.array([[10.0], [20.0], [30.0]])),
    "no-rows": lambda pd, np: (pd.DataFrame({"a": [], "b": []}, dtype=float), np.zeros((0, 2))),
    # Columns of two kinds: numpy gives objects, each row still numbers.
    "ints-and-bools": lambda pd, np: (pd.DataFrame({"n": [1, 2], "b": [True, False]}),
                                      np.array([[1, True], [2, False]], dtype=object)),
    # Refused, as the array of the same data is.
    "text-columns": lambda pd, np: (pd.DataFrame({"name": ["a", "b"], "v": [1.0, 2.0]}),
                                    np.array([["a", 1.0], ["b", 2.0]], dtype=object)),
    # Its iteration gives 0 and 1: numbers, which must not be taken.
    "text-default-labels": lambda pd, np: (pd.DataFrame([["a", 1.0], ["b", 2.0]]),
                                           np.array([["a", 1.0], ["b", 2.0]], dtype=object)),
}


def frame_case(name):
    import numpy as np
    import pandas as pd

    return FRAMES[name](pd, np)


def chained(*nodes):
    """A graph of the nodes in a chain, "n0" first."""
    from vorn import Graph

    g = Graph()
    for i, node in enumerate(nodes):
        g.node(f"n{i}", node)
        if i:
            g.edge(f"n{i - 1}", f"n{i}")
    return g


# Where a value enters, as (filters, fit x, fit labels, then: "forward" x,
# "stream" x, or "run"). `tag` tells apart the filters of each run, so that
# no state one run cached stands in for another's fit.
PLACES = {
    "fit-input": lambda v, tag: ([f.Seen(tag)], v, None, "forward", FLAT),
    "labels": lambda v, tag: ([f.Seen(tag)], FLAT, v, "forward", FLAT),
    "forward-input": lambda v, tag: ([f.Seen(tag)], FLAT, None, "forward", v),
    "streamed-input": lambda v, tag: ([f.Scale(1.0)], FLAT, None, "stream", v),
    "filter-output": lambda v, tag: ([f.Returns(forward_value=v)], FLAT, None, "forward", FLAT),
    # One chunk: each chunk would give the whole value again.
    "streamed-output": lambda v, tag: ([f.Returns(forward_value=v)], FLAT, None, "stream", FLAT[:2]),
    "output-to-next-filter": lambda v, tag: ([f.Returns(forward_value=v), f.Seen(tag)], FLAT, None, "forward", FLAT),
    "filter-state": lambda v, tag: ([f.StateOut(tag, v)], FLAT, None, "forward", FLAT),
    # A run has no input: its data enters as a filter's output.
    "run": lambda v, tag: ([f.Returns(forward_value=v), f.Seen(tag)], FLAT, None, "run", None),
}


def run_place(place, value, tag, worker=None):
    """The graph's output for `value` given at `place`, or the text of the
    RuntimeError it raises."""
    nodes, x, y, call, x_after = PLACES[place](value, tag)
    g = chained(*nodes)
    if worker is not None:
        g.add_worker(worker)
    try:
        g.fit(x) if y is None else g.fit(x, y)
        if call == "run":
            return g.run()
        if call == "stream":
            return g.forward(x_after, stream=True, chunk_size=2)
        return g.forward(x_after)
    except RuntimeError as e:
        return f"RuntimeError: {e}"


def frame_outcomes(name, place, worker=None):
    """What the DataFrame `name` gives at `place` (through `worker` when one
    is given), and what the numpy array of the same data gives locally
    there, with any refusal of it naming a DataFrame as one of the
    DataFrame would: the two must be equal."""
    frame, array = frame_case(name)
    tag = f"{name}-{place}"
    expected = run_place(place, array, tag + "-array")
    if isinstance(expected, str):
        expected = expected.replace(REFUSAL, DATAFRAME_REFUSAL)
    return run_place(place, frame, tag + "-frame", worker), expected
