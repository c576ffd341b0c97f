"""The S3 store and its request signer against independent peers: botocore's
signer, boto3 as a second client, and moto as a real S3-compatible server that
checks every signature (over plain HTTP and over HTTPS)."""

import datetime
import hashlib
import json
import os
import struct
import subprocess
from unittest import mock

import pytest
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.exceptions import ClientError
from processes import HANG_DEADLINE

TENSOR = {"type": "Tensor", "data": {"values": [1.0, -2.5, 3.25, 0.0, 1e-07, 6.0], "shape": [3, 2]}}


def compact(doc) -> str:
    return json.dumps(doc, separators=(",", ":"))


TENSOR_TEXT = '{"type":"Tensor","data":{"values":[1.0,-2.5,3.25,0.0,1e-7,6.0],"shape":[3,2]}}'


def cache_key_hex(data: bytes) -> str:
    """CacheKey::hash_data: SHA-256 over the length (u64, little-endian) and the bytes."""
    return hashlib.sha256(struct.pack("<Q", len(data)) + data).hexdigest()


class Tool:
    def __init__(self, path, server, tmp_path, prefix="exp/", secret=None, endpoint=None, ca_file="server",
                 bucket=None):
        self.path = str(path)
        self.server = server
        self.bucket = bucket or server.bucket
        self.cache_dir = tmp_path / "cache"
        self.prefix = prefix
        self.secret = secret if secret is not None else server.secret_key
        self.endpoint = endpoint or server.endpoint
        self.ca_file = server.ca_file if ca_file == "server" else ca_file

    def run(self, *op, stdin=""):
        cmd = [
            self.path, "s3",
            "--endpoint", self.endpoint,
            "--bucket", self.bucket,
            "--prefix", self.prefix,
            "--access-key", self.server.access_key,
            "--secret-key", self.secret,
            "--cache-dir", str(self.cache_dir),
        ]
        if self.ca_file:
            cmd += ["--ca-file", self.ca_file]
        cmd += list(op)
        done = subprocess.run(cmd, input=stdin, capture_output=True, text=True, timeout=HANG_DEADLINE)
        return done.returncode, done.stdout.strip(), done.stderr.strip()

    def ok(self, *op, stdin=""):
        rc, out, err = self.run(*op, stdin=stdin)
        assert rc == 0, err
        return out

    def fails(self, *op, stdin=""):
        rc, out, err = self.run(*op, stdin=stdin)
        assert rc == 1, (out, err)
        return err


def cached_ref(key_hex: str) -> str:
    return compact({"type": "Cached", "cache_key": list(bytes.fromhex(key_hex))})


def s3_ref(bucket: str, key: str) -> str:
    return compact({"type": "S3", "bucket": bucket, "key": key, "region": None})


@pytest.fixture(params=["http", "https"])
def server(request):
    return request.getfixturevalue(f"s3_{request.param}")


@pytest.fixture
def tool(vorn_store_tool, server, tmp_path):
    return Tool(vorn_store_tool, server, tmp_path)


@pytest.fixture
def key_hex(request):
    # One key per test, so tests sharing the session's bucket never meet.
    return cache_key_hex(request.node.nodeid.encode())


def head_status(client, bucket, key):
    try:
        client.head_object(Bucket=bucket, Key=key)
        return 200
    except ClientError as e:
        return int(e.response["Error"]["Code"])


# ---- the signer against botocore ----

SIGN_CASES = [
    ("GET", "/vorn-test-bucket/exp/" + "ab" * 32, {}, b"", ""),
    ("PUT", "/vorn-test-bucket/exp/" + "cd" * 32, {"Content-Type": "application/octet-stream"}, TENSOR_TEXT.encode(), ""),
    ("HEAD", "/vorn-test-bucket/k", {}, b"", ""),
    ("DELETE", "/vorn-test-bucket/a%20b/c%2Bd~e", {}, b"", ""),
    ("PUT", "/b/%E1%88%B4", {"Content-Type": "text/plain", "X-Amz-Meta-Note": "  two   spaces "}, b"\x00\xff", "us-east-1"),
]


@pytest.mark.parametrize("method,path,headers,body,region", SIGN_CASES)
def test_signer_matches_botocore_for_our_requests(vorn_store_tool, method, path, headers, body, region):
    host = "127.0.0.1:9000"
    when = datetime.datetime(2026, 1, 2, 3, 4, 5)
    cmd = [str(vorn_store_tool), "sign", "--method", method, "--host", host, "--path", path,
           "--time", "20260102T030405Z", "--region", region,
           "--access-key", "AKIDEXAMPLE", "--secret-key", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"]
    for name, value in headers.items():
        cmd += ["--header", f"{name}: {value}"]
    ours = subprocess.run(cmd, input=body, capture_output=True, check=True).stdout.decode()
    ours = dict(line.split(": ", 1) for line in ours.splitlines())

    request = AWSRequest(method=method, url=f"http://{host}{path}", headers=dict(headers), data=body)
    creds = Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")
    with mock.patch("botocore.auth.get_current_datetime", return_value=when):
        S3SigV4Auth(creds, "s3", region).add_auth(request)

    assert ours["x-amz-date"] == request.headers["X-Amz-Date"] == "20260102T030405Z"
    assert ours["x-amz-content-sha256"] == request.headers["X-Amz-Content-SHA256"] == hashlib.sha256(body).hexdigest()
    assert ours["Authorization"] == request.headers["Authorization"]


# ---- the store against the server ----

def test_put_writes_an_object_that_boto3_reads_back(tool, server, key_hex):
    ref = json.loads(tool.ok("put", key_hex, stdin=compact(TENSOR)))
    assert ref == {"type": "S3", "bucket": server.bucket, "key": "exp/" + key_hex, "region": None}
    body = server.client().get_object(Bucket=server.bucket, Key="exp/" + key_hex)["Body"].read()
    assert body.decode() == TENSOR_TEXT
    assert json.loads(body) == TENSOR
    # The cache holds the same bytes, under the hex key name.
    assert (tool.cache_dir / key_hex).read_text() == TENSOR_TEXT
    assert sorted(p.name for p in tool.cache_dir.iterdir()) == [key_hex]


def test_an_object_boto3_wrote_reads_through_the_store(tool, server, key_hex):
    server.client().put_object(Bucket=server.bucket, Key="exp/" + key_hex, Body=compact(TENSOR).encode())
    assert json.loads(tool.ok("get", cached_ref(key_hex))) == TENSOR
    # Now cached: the next read needs no object.
    server.client().delete_object(Bucket=server.bucket, Key="exp/" + key_hex)
    assert json.loads(tool.ok("get", s3_ref(server.bucket, "exp/" + key_hex))) == TENSOR
    assert (tool.cache_dir / key_hex).read_bytes() == compact(TENSOR).encode()


def test_rows_and_meta_come_from_the_stored_tensor(tool, key_hex):
    ref = tool.ok("put", key_hex, stdin=compact(TENSOR))
    assert json.loads(tool.ok("meta", ref)) == {"kind": "tensor", "n_rows": 3, "row_shape": [2]}
    assert json.loads(tool.ok("rows", ref, "1", "2")) == {
        "type": "Tensor", "data": {"values": [3.25, 0.0, 1e-07, 6.0], "shape": [2, 2]}}
    assert "row range 2..4 out of bounds (total rows: 3)" in tool.fails("rows", ref, "2", "2")


def test_a_wrong_secret_key_is_refused_and_never_shown(vorn_store_tool, server, tmp_path, key_hex):
    wrong = "not-the-secret-" + "x" * 20
    bad = Tool(vorn_store_tool, server, tmp_path, secret=wrong)
    err = bad.fails("put", key_hex, stdin=compact(TENSOR))
    assert err.startswith("data store error: S3 PUT failed: HTTP status 403")
    assert "SignatureDoesNotMatch" in err
    assert wrong not in err
    assert not bad.cache_dir.exists() or not any(bad.cache_dir.iterdir())
    assert head_status(server.client(), server.bucket, "exp/" + key_hex) == 404

    err = bad.fails("get", cached_ref(key_hex))
    assert err.startswith("data store error: S3 GET failed: HTTP status 403")
    assert wrong not in err
    assert bad.ok("exists", cached_ref(key_hex)) == "false"


def test_missing_objects_fail_get_and_do_not_exist(tool, server, key_hex):
    err = tool.fails("get", cached_ref(key_hex))
    assert err.startswith("data store error: S3 GET failed: HTTP status 404")
    assert "NoSuchKey" in err
    assert not any(tool.cache_dir.iterdir())
    assert tool.ok("exists", cached_ref(key_hex)) == "false"
    assert tool.ok("exists", s3_ref(server.bucket, "exp/" + key_hex)) == "false"
    tool.ok("put", key_hex, stdin=compact(TENSOR))
    assert tool.ok("exists", s3_ref(server.bucket, "exp/" + key_hex)) == "true"


def test_a_body_that_does_not_decode_never_enters_the_cache(tool, server, key_hex):
    server.client().put_object(Bucket=server.bucket, Key="exp/" + key_hex, Body=b'{"type":"Tensor","data":')
    err = tool.fails("get", cached_ref(key_hex))
    assert err.startswith("data store error: deserialize failed: EOF while parsing")
    assert not any(tool.cache_dir.iterdir())
    # Once the object is good, the store reads it: nothing bad was kept.
    server.client().put_object(Bucket=server.bucket, Key="exp/" + key_hex, Body=compact(TENSOR).encode())
    assert json.loads(tool.ok("get", cached_ref(key_hex))) == TENSOR


def test_remove_deletes_the_object_and_its_cache_file(tool, server, key_hex):
    ref = tool.ok("put", key_hex, stdin=compact(TENSOR))
    assert tool.ok("remove", ref) == "ok"
    assert head_status(server.client(), server.bucket, "exp/" + key_hex) == 404
    assert not (tool.cache_dir / key_hex).exists()

    tool.ok("put", key_hex, stdin=compact(TENSOR))
    assert tool.ok("remove", cached_ref(key_hex)) == "ok"
    assert head_status(server.client(), server.bucket, "exp/" + key_hex) == 404
    assert not (tool.cache_dir / key_hex).exists()
    assert tool.ok("exists", cached_ref(key_hex)) == "false"


def test_objects_outside_the_prefix_cache_under_their_whole_key(tool, server, key_hex):
    # Same last segment, different objects: each read must give its own value.
    a = {"type": "Json", "data": {"which": "a"}}
    b = {"type": "Json", "data": {"which": "b"}}
    client = server.client()
    client.put_object(Bucket=server.bucket, Key="a/" + key_hex, Body=compact(a).encode())
    client.put_object(Bucket=server.bucket, Key="b/" + key_hex, Body=compact(b).encode())
    assert json.loads(tool.ok("get", s3_ref(server.bucket, "a/" + key_hex))) == a
    assert json.loads(tool.ok("get", s3_ref(server.bucket, "b/" + key_hex))) == b
    assert json.loads(tool.ok("get", s3_ref(server.bucket, "a/" + key_hex))) == a
    names = sorted(p.name for p in tool.cache_dir.iterdir())
    assert names == sorted([hashlib.sha256(("a/" + key_hex).encode()).hexdigest(),
                            hashlib.sha256(("b/" + key_hex).encode()).hexdigest()])


def test_a_key_hashing_to_a_cache_key_leaves_that_keys_cache_file_alone(tool, server, key_hex):
    # SHA-256 of this key is CacheKey::hash_data of the other key's bytes,
    # so naming its cache file by its hash would land on the stored value's file.
    inner = key_hex.encode()
    crafted = (struct.pack("<Q", len(inner)) + inner).decode()
    target = cache_key_hex(inner)
    assert hashlib.sha256(crafted.encode()).hexdigest() == target
    assert "\0" in crafted
    tool.ok("put", target, stdin=compact(TENSOR))
    ref = compact({"type": "S3", "bucket": server.bucket, "key": crafted, "region": None})
    tool.run("get", ref)
    tool.run("remove", ref)
    assert (tool.cache_dir / target).read_text() == TENSOR_TEXT
    assert json.loads(tool.ok("get", cached_ref(target))) == TENSOR


def test_a_prefix_without_slash_still_finds_its_own_cache_file(vorn_store_tool, server, tmp_path, key_hex):
    tool = Tool(vorn_store_tool, server, tmp_path, prefix="exp")
    ref = tool.ok("put", key_hex, stdin=compact(TENSOR))
    assert json.loads(ref)["key"] == "exp" + key_hex
    server.client().delete_object(Bucket=server.bucket, Key="exp" + key_hex)
    # Served from the file put wrote: the object is gone.
    assert json.loads(tool.ok("get", ref)) == TENSOR


def test_keys_with_reserved_characters_are_signed_as_sent(vorn_store_tool, server, tmp_path, key_hex):
    tool = Tool(vorn_store_tool, server, tmp_path, prefix="dir with space/+plus=&/")
    ref = tool.ok("put", key_hex, stdin=compact(TENSOR))
    assert server.client().get_object(Bucket=server.bucket, Key="dir with space/+plus=&/" + key_hex)["Body"].read() == TENSOR_TEXT.encode()
    assert tool.ok("exists", ref) == "true"
    assert tool.ok("remove", ref) == "ok"


def test_another_bucket_is_refused(tool, server, key_hex):
    server.client().put_object(Bucket=server.bucket, Key="exp/" + key_hex, Body=compact(TENSOR).encode())
    err = tool.fails("get", s3_ref("someone-elses-bucket", "exp/" + key_hex))
    assert err == ("data store error: S3 reference names bucket `someone-elses-bucket`, "
                   f"but this store holds bucket `{server.bucket}`")


def test_an_empty_key_never_reaches_the_bucket_itself(vorn_store_tool, server, tmp_path):
    # "/bucket/" is the bucket: DELETE of it would remove an empty bucket.
    bucket = "vorn-empty-" + server.endpoint.split(":", 1)[0]
    client = server.client()
    client.create_bucket(Bucket=bucket)
    tool = Tool(vorn_store_tool, server, tmp_path, bucket=bucket)
    ref = s3_ref(bucket, "")
    assert tool.fails("remove", ref) == "data store error: S3 reference names no object: its key is empty"
    assert tool.fails("get", ref) == "data store error: S3 reference names no object: its key is empty"
    assert tool.ok("exists", ref) == "false"
    client.head_bucket(Bucket=bucket)


# ---- transport ----

def test_https_needs_the_test_authority(vorn_store_tool, s3_https, tmp_path, key_hex):
    untrusted = Tool(vorn_store_tool, s3_https, tmp_path, ca_file=None)
    err = untrusted.fails("put", key_hex, stdin=compact(TENSOR))
    assert err.startswith("data store error: S3 PUT failed: ")
    assert "certificate" in err.lower()


def test_a_bare_endpoint_means_https(vorn_store_tool, s3_https, s3_http, tmp_path, key_hex):
    bare = s3_https.endpoint.removeprefix("https://")
    tool = Tool(vorn_store_tool, s3_https, tmp_path, endpoint=bare)
    tool.ok("put", key_hex, stdin=compact(TENSOR))
    assert json.loads(tool.ok("config"))["S3"]["endpoint"] == bare
    # The same bare form of the plain-HTTP server is spoken to in TLS, and fails.
    plain = Tool(vorn_store_tool, s3_http, tmp_path, endpoint=s3_http.endpoint.removeprefix("http://"))
    assert plain.fails("put", key_hex, stdin=compact(TENSOR)).startswith("data store error: S3 PUT failed: ")
