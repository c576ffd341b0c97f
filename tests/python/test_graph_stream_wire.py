"""What a streamed forward sends and how it takes the answers, against a
stand-in worker in another process that reads the frames with msgpack."""

import json
import re

import pytest

from vorn import Graph

from fake_stream_peer import FAILURE, FakeStreamPeer
from remote_filters import Scale


def streaming_graph(peer):
    g = Graph()
    g.node("s", Scale(1.0))
    g.fit([1.0])  # locally: no worker yet
    g.add_worker(peer.address)
    return g


def test_chunks_go_out_in_order_and_their_outputs_make_the_result(tmp_path):
    rows = [[float(3 * r + c) for c in range(3)] for r in range(5)]
    with FakeStreamPeer(tmp_path, "echo") as peer:
        result = streaming_graph(peer).forward(rows, stream=True, chunk_size=2)
        log = peer.messages(until="StreamEnd")
    # The text frame and the completion naming another stream are taken as the worker sends them.
    assert result == rows
    begin, *chunks, end = log
    stream_id = begin[1]
    assert re.fullmatch(r"stream_[0-9a-f]+", stream_id)
    # plan id, total chunks, then the plan: its id, no input, forward, empty metadata, the filters.
    assert begin == ["StreamBegin", stream_id, stream_id, 3, stream_id, None, "Forward", {}, ["s"]]
    flat = [v for row in rows for v in row]
    assert chunks == [
        ["ChunkData", stream_id, 0, ["Tensor", [flat[0:6], [2, 3]]]],
        ["ChunkData", stream_id, 1, ["Tensor", [flat[6:12], [2, 3]]]],
        ["ChunkData", stream_id, 2, ["Tensor", [flat[12:15], [1, 3]]]],
    ]
    assert end == ["StreamEnd", stream_id]


def test_a_value_that_is_no_tensor_travels_as_one_chunk(tmp_path):
    with FakeStreamPeer(tmp_path, "echo") as peer:
        result = streaming_graph(peer).forward({"a": 1}, stream=True, chunk_size=1)
        log = peer.messages(until="StreamEnd")
    assert result == {"a": 1}
    assert log[0][3] == 1
    assert log[1][2:] == [0, ["Json", {"a": 1}]]


# A stream's failure reads "stream error: " and the worker's text unchanged,
# wherever the worker's answer meets the client: callers match on it.
@pytest.mark.parametrize("mode, text", [
    ("fail-begin", f"stream error: {FAILURE}"),
    ("fail-second", f"stream error: {FAILURE}"),
    ("fail-end", f"stream error: {FAILURE}"),
    ("close", "stream closed without result"),
])
def test_failures_of_the_stream(tmp_path, mode, text):
    with FakeStreamPeer(tmp_path, mode) as peer:
        with pytest.raises(RuntimeError) as err:
            streaming_graph(peer).forward([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], stream=True, chunk_size=2)
        log = peer.messages(until="StreamEnd")
    assert str(err.value) == text
    indexes = [m[2] for m in log if m[0] == "ChunkData"]
    assert indexes == list(range(len(indexes)))
    # The stream is ended on the worker whatever failed, so it holds no child
    # until its idle expiry.
    assert log[-1] == ["StreamEnd", log[0][1]]


def assert_nothing_was_sent_before_a_stream(peer):
    """A stream that can be cut, after the call under test: once it has
    ended on the peer, anything the call had sent would be in the log before it."""
    assert streaming_graph(peer).forward([[1.0]], stream=True, chunk_size=1) == [[1.0]]
    log = peer.messages(until="StreamEnd")
    assert [m[0] for m in log] == ["StreamBegin", "ChunkData", "StreamEnd"]


def test_tensors_that_cannot_be_cut_are_refused_before_connecting(tmp_path):
    with FakeStreamPeer(tmp_path, "echo") as peer:
        g = streaming_graph(peer)
        # fewer values than rows × the first row's width
        with pytest.raises(RuntimeError):
            g.forward([[1.0, 2.0], [3.0]], stream=True, chunk_size=1)
        assert_nothing_was_sent_before_a_stream(peer)


NOT_INT = "argument 'chunk_size': expected int, got {}"
NEGATIVE = "argument 'chunk_size': can't convert negative int to unsigned"


# The checks of `batch_size`, for the chunk size: a size no stream can cut by
# fails at once, with a worker or without (where a stream runs locally, in one
# piece); without a stream the size is unused, so 0 is no error there.
@pytest.mark.parametrize("x, stream, chunk_size, exc, text", [
    ([1.0, 2.0], True, 0, ValueError, "argument 'chunk_size': expected at least 1, got 0"),
    # A value that is no tensor travels as one chunk, but 0 is still no size.
    ({"a": 1}, True, 0, ValueError, "argument 'chunk_size': expected at least 1, got 0"),
    ([1.0, 2.0], False, 0, None, None),
    ([1.0, 2.0], True, -1, OverflowError, NEGATIVE),
    ([1.0, 2.0], False, -1, OverflowError, NEGATIVE),
    ([1.0, 2.0], True, True, TypeError, NOT_INT.format("bool")),
    ([1.0, 2.0], False, False, TypeError, NOT_INT.format("bool")),
    ([1.0, 2.0], True, 1.5, TypeError, NOT_INT.format("float")),
], ids=["0", "0-json", "0-no-stream", "negative", "negative-no-stream", "true", "false-no-stream", "float"])
@pytest.mark.parametrize("remote", [False, True], ids=["local", "remote"])
def test_a_chunk_size_no_stream_can_cut_by_is_refused_before_anything_is_sent(tmp_path, remote, x, stream, chunk_size,
                                                                               exc, text):
    with FakeStreamPeer(tmp_path, "echo") as peer:
        g = Graph()
        # A stream goes to the worker; a plain forward is kept here by a node
        # forced local, so that the peer, which answers no plan, is never
        # asked one.
        g.node("s", Scale(1.0), **({} if stream else {"target": "local"}))
        g.fit([1.0])
        if remote:
            g.add_worker(peer.address)
        if exc is None:
            assert g.forward(x, stream=stream, chunk_size=chunk_size) == x
        else:
            with pytest.raises(exc) as err:
                g.forward(x, stream=stream, chunk_size=chunk_size)
            assert str(err.value) == text
        if remote:
            assert_nothing_was_sent_before_a_stream(peer)


def tensor(values, shape):
    return ["Tensor", [values, shape]]


class Refused:
    """A result whose conversion is refused, with this text, as a forward's would be."""

    def __init__(self, text):
        self.text = text


EMPTY = ["Empty"]


# The chunks' outputs (and the stream's own) make one result by the joining
# rules however they are taken in, one by one as they arrive or all at the end.
@pytest.mark.parametrize("answers, last, reverse, expected", [
    # Rows of one length join as rows; flat tensors as one flat list.
    ([tensor([1.0, 2.0], [1, 2]), tensor([3.0, 4.0, 5.0, 6.0], [2, 2]), tensor([7.0, 8.0], [1, 2])], EMPTY, False,
     [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0], [7.0, 8.0]]),
    ([tensor([1.0, 2.0], [2]), tensor([3.0], [1]), tensor([4.0, 5.0], [2])], EMPTY, False, [1.0, 2.0, 3.0, 4.0, 5.0]),
    # Answers that come in reverse order are put back in chunk order.
    ([tensor([1.0], [1]), tensor([2.0], [1]), tensor([3.0], [1])], EMPTY, True, [1.0, 2.0, 3.0]),
    ([tensor([1.0], [1, 1]), tensor([2.0], [1, 1]), tensor([3.0], [1, 1])], EMPTY, True, [[1.0], [2.0], [3.0]]),
    # A list of numbers beside rows of one value: a forward returns one or
    # the other, never both, so the outputs stay apart.
    ([tensor([1.0, 2.0], [2]), tensor([3.0, 4.0], [2, 1]), tensor([5.0], [1])], EMPTY, False,
     [[1.0, 2.0], [[3.0], [4.0]], [5.0]]),
    ([tensor([1.0, 2.0], [2, 1]), tensor([3.0, 4.0], [2]), tensor([5.0], [1, 1])], EMPTY, False,
     [[[1.0], [2.0]], [3.0, 4.0], [[5.0]]]),
    # More dimensions: a flat list, whatever the shapes of the rows.
    ([tensor([1.0, 2.0, 3.0, 4.0], [1, 2, 2]), tensor([5.0, 6.0, 7.0, 8.0], [1, 4]), tensor([], [0, 2, 2])], EMPTY, False,
     [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]),
    # A chunk without values adds nothing; the stream's own output comes last.
    ([tensor([1.0, 2.0], [1, 2]), tensor([], [0, 2]), tensor([3.0, 4.0], [1, 2])], tensor([5.0, 6.0], [1, 2]), False,
     [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]),
    # Rows of other lengths, or values that are no tensors: a list of the
    # outputs, each as a forward would return it (never their message forms).
    ([tensor([1.0, 2.0], [1, 2]), tensor([3.0, 4.0, 5.0], [1, 3]), tensor([6.0, 7.0], [1, 2])], EMPTY, False,
     [[[1.0, 2.0]], [[3.0, 4.0, 5.0]], [[6.0, 7.0]]]),
    ([["Json", {"a": 1}], ["Json", [2]], ["Json", None]], EMPTY, False, [{"a": 1}, [2], None]),
    ([tensor([1.0], [1]), tensor([2.0], [1]), tensor([3.0], [1])], ["Json", "end"], False,
     [[1.0], [2.0], [3.0], "end"]),
    ([["Json", {"n": 3}], tensor([1.0], [1]), ["Json", "x"]], EMPTY, False, [{"n": 3}, [1.0], "x"]),
    ([["Json", {"n": 3}], tensor([1.0], [1]), ["Json", "x"]], EMPTY, True, [{"n": 3}, [1.0], "x"]),
    # Rows that the values do not fill: an output that cannot be read, named.
    ([tensor([1.0, 2.0], [1, 2]), tensor([3.0], [1, 2]), tensor([4.0, 5.0], [1, 2])], EMPTY, False,
     Refused("stream error: the output of chunk 1 cannot be read: tensor of shape [1, 2] holds 1 values")),
    # An output that cannot be read fails the stream: never a result without it.
    ([tensor([1.0, 2.0], [1, 2]), tensor([3.0, 4.0], [-1, 2]), tensor([5.0, 6.0], [1, 2])], EMPTY, False,
     Refused("stream error: the output of chunk 1 cannot be read: invalid value: integer `-1`, expected usize")),
], ids=["rows", "flat", "reversed", "reversed-rows", "flat-first", "rows-first", "more-dimensions",
        "empty-chunk-and-last", "row-lengths-differ", "json", "tensors-then-json", "json-and-tensor",
        "json-and-tensor-reversed", "rows-not-filled", "negative-dimension"])
def test_chunk_outputs_make_one_result_by_the_joining_rules(tmp_path, answers, last, reverse, expected):
    script = json.dumps({"answers": answers, "last": last, "reversed": reverse})
    with FakeStreamPeer(tmp_path, script) as peer:
        g = streaming_graph(peer)
        if isinstance(expected, Refused):
            with pytest.raises(RuntimeError) as err:
                g.forward([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], stream=True, chunk_size=2)
            assert str(err.value) == expected.text
            return
        result = g.forward([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], stream=True, chunk_size=2)
    assert result == expected
