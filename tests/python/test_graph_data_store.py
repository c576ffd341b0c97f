"""Graph.set_data_store: argument checks in their order, keys from the
environment, bucket names that would name another path, and the private
directories a store writes to."""

import json
import os
import stat
import uuid

import pytest

from vorn import Graph

S3_ENV = ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY")


@pytest.fixture
def tmpdir_env(tmp_path, monkeypatch):
    """The system's temporary directory, as the store sees it, is tmp_path."""
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    for name in S3_ENV:
        monkeypatch.delenv(name, raising=False)
    return tmp_path


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def test_signature_and_doc():
    assert Graph.set_data_store.__text_signature__ == (
        "($self, store_type, path=None, bucket=None, prefix=None, endpoint=None, "
        "access_key=None, secret_key=None, cache_dir=None)"
    )
    doc = Graph.set_data_store.__doc__
    assert doc.startswith("Configure a DataStore for persistent data transport (opt-in).\n\n")
    assert 'g.set_data_store("local", path="/data/vorn")' in doc


S3 = dict(bucket="data", endpoint="127.0.0.1:9")


@pytest.mark.parametrize(
    "store_type, kwargs, env, text",
    [
        ("local", {}, {}, "local store requires 'path'"),
        ("s3", dict(endpoint="e", access_key="a", secret_key="s"), {}, "s3 store requires 'bucket'"),
        ("s3", dict(bucket="b", access_key="a", secret_key="s"), {}, "s3 store requires 'endpoint'"),
        ("s3", S3, {}, "s3 store requires 'access_key' or AWS_ACCESS_KEY_ID env var"),
        ("s3", dict(S3, access_key="a"), {}, "s3 store requires 'secret_key' or AWS_SECRET_ACCESS_KEY env var"),
        ("s3", S3, {"AWS_SECRET_ACCESS_KEY": "s"}, "s3 store requires 'access_key' or AWS_ACCESS_KEY_ID env var"),
        # The bucket name is judged only once every required argument is there.
        ("s3", dict(bucket="a/b", access_key="a", secret_key="s"), {}, "s3 store requires 'endpoint'"),
        ("s3", dict(bucket="a/b", endpoint="e", secret_key="s"), {},
         "s3 store requires 'access_key' or AWS_ACCESS_KEY_ID env var"),
        ("S3", S3, {}, "unknown store type: 'S3'. Available: local, s3"),
        ("", {}, {}, "unknown store type: ''. Available: local, s3"),
    ],
)
def test_refusals_in_order(tmpdir_env, monkeypatch, store_type, kwargs, env, text):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(ValueError) as err:
        Graph().set_data_store(store_type, **kwargs)
    assert str(err.value) == text


@pytest.mark.parametrize("bucket", ["a/b", "../../escape", "/abs", "a\0b", ".", ".."])
def test_bucket_naming_another_path_is_refused_before_any_directory(tmpdir_env, bucket):
    with pytest.raises(ValueError) as err:
        Graph().set_data_store("s3", bucket=bucket, endpoint="e", access_key="a", secret_key="s")
    assert str(err.value) == f"invalid bucket name: '{bucket}'"
    assert list(tmpdir_env.iterdir()) == []


def test_keys_come_from_the_environment(tmpdir_env, monkeypatch, s3_http):
    """The store signs with the keys in the environment: a remote fit's input
    is stored in an S3 peer that checks every signature (moto), and read back
    there with boto3; the same keys with another secret are refused."""
    from fake_worker_peer import REFUSAL, FakeWorkerPeer
    from remote_filters import Scale

    # The session's bucket is shared: this test's objects under a prefix of their own.
    prefix = f"env-keys-{uuid.uuid4().hex}/"

    def remote_fit(secret, sent):
        monkeypatch.setenv("AWS_ACCESS_KEY_ID", s3_http.access_key)
        monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", secret)
        with FakeWorkerPeer(tmpdir_env) as peer:
            g = Graph()
            g.node("s", Scale(1.0))
            g.add_worker(peer.address)
            g.set_data_store("s3", bucket=s3_http.bucket, endpoint=s3_http.endpoint, prefix=prefix)
            with pytest.raises(RuntimeError) as err:
                g.fit([1.0], [2.0])
            return str(err.value), peer.messages(sent)

    error, sent = remote_fit(s3_http.secret_key, 1)
    assert error == f"remote: {REFUSAL}"
    [message] = sent
    ref = json.loads(message["text"])["plan"]["input"]["data_ref"]
    [stored] = s3_http.client().list_objects_v2(Bucket=s3_http.bucket, Prefix=prefix)["Contents"]
    assert ref == {"type": "S3", "bucket": s3_http.bucket, "key": stored["Key"], "region": None}

    error, sent = remote_fit("not-" + s3_http.secret_key, 0)
    assert error.startswith("data store error: S3 PUT failed: HTTP status 403: SignatureDoesNotMatch"), error
    assert sent == []


def test_default_cache_directory_is_private_and_named_for_the_bucket(tmpdir_env):
    Graph().set_data_store("s3", access_key="a", secret_key="s", **S3)
    cache = tmpdir_env / "vorn-s3-cache-data"
    assert cache.is_dir()
    assert mode(cache) == 0o700


def test_default_cache_directory_of_ours_is_narrowed(tmpdir_env):
    cache = tmpdir_env / "vorn-s3-cache-data"
    cache.mkdir(mode=0o755)
    os.chmod(cache, 0o755)
    Graph().set_data_store("s3", access_key="a", secret_key="s", **S3)
    assert mode(cache) == 0o700


def test_local_store_makes_every_missing_directory_private(tmp_path):
    target = tmp_path / "one" / "two"
    Graph().set_data_store("local", path=str(target))
    assert mode(tmp_path / "one") == 0o700
    assert mode(target) == 0o700


def foreign_dir(tmp_path):
    if os.geteuid() != 0:
        return "/"  # owned by root
    d = tmp_path / "foreign"
    d.mkdir()
    os.chown(d, 65534, 65534)
    return str(d)


def link_dir(tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    link = tmp_path / "link"
    link.symlink_to(real)
    return str(link)


def link_dir_with_slash(tmp_path):
    return link_dir(tmp_path) + "/"


def plain_file(tmp_path):
    f = tmp_path / "file"
    f.write_text("x")
    return str(f)


@pytest.mark.parametrize(
    "make, why",
    [
        (link_dir, "is a symbolic link"),
        (link_dir_with_slash, "is a symbolic link"),
        (foreign_dir, "is owned by another user"),
        (plain_file, "is not a directory"),
    ],
)
@pytest.mark.parametrize("store", ["local", "s3 cache_dir"])
def test_unsafe_store_directories_are_refused(tmpdir_env, make, why, store):
    path = make(tmpdir_env)
    g = Graph()
    with pytest.raises(RuntimeError) as err:
        if store == "local":
            g.set_data_store("local", path=path)
        else:
            g.set_data_store("s3", access_key="a", secret_key="s", cache_dir=path, **S3)
    assert why in str(err.value)
    assert path.rstrip("/") in str(err.value)


def test_default_cache_directory_planted_as_a_link_is_refused(tmpdir_env, tmp_path_factory):
    elsewhere = tmp_path_factory.mktemp("elsewhere")
    (tmpdir_env / "vorn-s3-cache-data").symlink_to(elsewhere)
    with pytest.raises(RuntimeError, match="is a symbolic link"):
        Graph().set_data_store("s3", access_key="a", secret_key="s", **S3)


def test_store_construction_failure_is_runtime_error_without_keys(tmpdir_env):
    with pytest.raises(RuntimeError) as err:
        Graph().set_data_store("s3", bucket="data", endpoint="http://", access_key="AKIDSECRETLOOKING",
                               secret_key="wJalrXUtnFEMI-secret", cache_dir=str(tmpdir_env / "c"))
    text = str(err.value)
    assert "AKIDSECRETLOOKING" not in text and "wJalrXUtnFEMI-secret" not in text


@pytest.mark.parametrize("name", ["store_type", "path", "bucket", "prefix", "endpoint", "access_key",
                                  "secret_key", "cache_dir"])
def test_non_text_argument_is_type_error_naming_it(tmpdir_env, name):
    kwargs = {"store_type": "local", name: 3}
    with pytest.raises(TypeError, match=name):
        Graph().set_data_store(**kwargs)


def test_second_store_replaces_first_and_leaves_its_files(tmp_path):
    g = Graph()
    g.set_data_store("local", path=str(tmp_path / "first"))
    (tmp_path / "first" / "kept").write_text("x")
    g.set_data_store("local", path=str(tmp_path / "second"))
    assert (tmp_path / "first" / "kept").exists()
    assert (tmp_path / "second").is_dir()
