"""Data references as strangers write and read them: what our C++ writes must
be what Python's json and the msgpack package produce for the same
reference, and what they write must read back through our readers."""

import json
import subprocess

import msgpack
import pytest
from processes import HANG_DEADLINE

KEY = list(range(0, 256, 8))

# Each reference as an ordered dict: the tag first, then the fields in
# declaration order, as every writer of ours lists them.
REFS = [
    {"type": "Local", "path": "/d/x"},
    {"type": "Local", "path": 'quote " backslash \\ newline \n tab \t é ✓'},
    {"type": "S3", "bucket": "b", "key": "k", "region": None},
    {"type": "S3", "bucket": "vorn", "key": "exp/" + "ab" * 32, "region": "eu-west-1"},
    {"type": "Cached", "cache_key": KEY},
    {"type": "Stream", "endpoint": "tcp://h:1", "format": "json_lines"},
    {"type": "Stream", "endpoint": "e", "format": "protobuf"},
    {"type": "Inline", "value": {"type": "Empty"}},
    {"type": "Inline", "value": {"type": "Json", "data": {"a": [1, "x", None, True]}}},
    {"type": "Inline", "value": {"type": "Bytes", "data": [0, 127, 128, 255]}},
    {"type": "Zarr", "bucket": "b", "array_path": "a/b", "region": None},
]


def compact(doc) -> str:
    return json.dumps(doc, separators=(",", ":"), ensure_ascii=False)


def value_positional(value: dict) -> list:
    """A value's MessagePack array form: the tag, then its data when it has one."""
    if value["type"] == "Empty":
        return ["Empty"]
    data = value["data"]
    if value["type"] == "Tensor":
        data = [data["values"], data["shape"]]
    return [value["type"], data]


def positional(ref: dict) -> list:
    """A reference's MessagePack array form (a nested value in its own array form)."""
    return [value_positional(v) if k == "value" else v for k, v in ref.items()]


@pytest.fixture
def convert(vorn_store_tool):
    def run(data, src, dst, ok=True):
        if isinstance(data, str):
            data = data.encode()
        done = subprocess.run(
            [str(vorn_store_tool), "ref", "--from", src, "--to", dst], input=data, capture_output=True, timeout=HANG_DEADLINE
        )
        if ok:
            assert done.returncode == 0, done.stderr.decode()
            return done.stdout
        assert done.returncode == 1, done.stdout
        return done.stderr.decode().strip()

    return run


@pytest.mark.parametrize("ref", REFS, ids=lambda r: r["type"])
def test_our_writers_match_json_and_msgpack(convert, ref):
    text = compact(ref)
    assert convert(text, "json", "json").decode() == text
    assert convert(text, "json", "document").decode() == json.dumps(
        ref, separators=(",", ":"), ensure_ascii=False, sort_keys=True
    )
    assert convert(text, "json", "msgpack") == msgpack.packb(positional(ref))
    assert convert(text, "json", "msgpack-keyed") == msgpack.packb(ref)


@pytest.mark.parametrize("ref", REFS, ids=lambda r: r["type"])
def test_what_peers_write_reads_back(convert, ref):
    expected = compact(ref).encode()
    tag_last = dict(sorted(ref.items(), key=lambda kv: kv[0] == "type"))
    assert convert(json.dumps(tag_last, indent=2), "json", "json") == expected
    assert convert(json.dumps(list(ref.values())), "json", "json") == expected
    assert convert(msgpack.packb(positional(ref)), "msgpack", "json") == expected
    assert convert(msgpack.packb(tag_last), "msgpack", "json") == expected
    # msgpack's old raw form: every string as bin.
    assert convert(msgpack.packb(tag_last, use_bin_type=False), "msgpack", "json") == expected


def test_a_tensor_inside_an_inline_reference_keeps_its_numbers(convert):
    ref = {"type": "Inline", "value": {"type": "Tensor", "data": {"values": [1.0, -2.5, 1e-07, 6e300], "shape": [2, 2]}}}
    written = json.loads(convert(compact(ref), "json", "json"))
    assert written == ref
    assert msgpack.unpackb(convert(compact(ref), "json", "msgpack")) == [
        "Inline", ["Tensor", [[1.0, -2.5, 1e-07, 6e300], [2, 2]]]]


def test_nested_readers_take_index_tags_and_byte_strings_but_text_does_not(convert):
    nested = '{"type":1,"bucket":"b","key":"k","region":null}'
    assert convert(nested, "tree", "json") == b'{"type":"S3","bucket":"b","key":"k","region":null}'
    assert convert(msgpack.packb([1, "b", "k", None]), "msgpack", "debug") == b'S3 { bucket: "b", key: "k", region: None }'
    assert convert(nested, "json", "json", ok=False) == (
        "invalid type: integer `1`, expected variant identifier at line 1 column 9")
    assert convert(msgpack.packb({"type": "Local", "path": None}), "msgpack", "json", ok=False) == (
        "invalid type: unit value, expected a string")


@pytest.mark.parametrize(
    "text,error",
    [
        ('{"type":"S3","key":"k"}', "missing field `bucket`"),
        ('["S3","b","k"]', "invalid length 2, expected struct variant DataRef::S3 with 3 elements"),
        ('{"type":"local","path":"/a"}',
         "unknown variant `local`, expected one of `Local`, `S3`, `Cached`, `Stream`, `Inline`, `Zarr` "
         "at line 1 column 15"),
        ('{"type":"Cached","cache_key":[1,2,3]}', "invalid length 3, expected an array of length 32"),
        ('{"type":"Local","path":"/a"} x', None),
        ('{"type":"Local","path":', None),
    ],
)
def test_malformed_references_fail_cleanly(convert, text, error):
    got = convert(text, "json", "json", ok=False)
    if error is not None:
        assert got == error
    else:
        assert got
