"""Runs bench/store_bench against a local S3 server and prints MB/s of each
store operation with its ratio to the plain file in the same run.

Usage: python bench/store_bench.py [path/to/store_bench] [--https]
(default: build/bench's store_bench, configured and brought up to date by
bench_build.py; boto3 and moto come from requirements-dev.txt)

The server is moto on 127.0.0.1 with signatures checked (the test fixture
of tests/python), over plain HTTP or, with --https, over TLS with a
certificate made for the run.
"""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "python"))

from bench_build import program, require  # noqa: E402

require("boto3", "moto", "cryptography")
from s3_fixtures import MotoProcess, make_test_certificates, provision  # noqa: E402

# (store operation, the plain-file peer it is measured against)
PAIRS = [
    ("BM_LocalStorePut", "BM_PlainFileWriteSynced"),
    ("BM_LocalStorePut", "BM_PlainFileWrite"),
    ("BM_LocalStoreGet", "BM_PlainFileRead"),
    ("BM_S3StorePut", "BM_PlainFileWriteSynced"),
    ("BM_S3StoreGet", "BM_PlainFileRead"),
    ("BM_S3StoreGetCached", "BM_PlainFileRead"),
    # How close each store comes to its codec, the floor the JSON body sets.
    ("BM_LocalStorePut", "BM_ValueJsonEncode"),
    ("BM_LocalStoreGet", "BM_ValueJsonDecode"),
    ("BM_S3StorePut", "BM_ValueJsonEncode"),
    ("BM_S3StoreGet", "BM_ValueJsonDecode"),
]


def find_binary(args: list[str]) -> Path:
    for a in args:
        if not a.startswith("--"):
            return Path(a)
    return program("store_bench")


def main() -> None:
    args = sys.argv[1:]
    binary = find_binary(args)
    https = "--https" in args
    with tempfile.TemporaryDirectory() as tmp:
        ca = None
        if https:
            ca, cert, key = make_test_certificates(Path(tmp))
            moto = MotoProcess(cert, key)
            endpoint = f"https://127.0.0.1:{moto.port}"
        else:
            moto = MotoProcess()
            endpoint = f"http://127.0.0.1:{moto.port}"
        try:
            server = provision(endpoint, str(ca) if ca else None)
            env = dict(os.environ)
            env.update(
                VORN_BENCH_S3_ENDPOINT=server.endpoint,
                VORN_BENCH_S3_BUCKET=server.bucket,
                VORN_BENCH_S3_ACCESS_KEY=server.access_key,
                VORN_BENCH_S3_SECRET_KEY=server.secret_key,
                VORN_BENCH_S3_CA_FILE=server.ca_file or "",
            )
            done = subprocess.run(
                [str(binary), "--benchmark_format=json"], env=env, capture_output=True, text=True, check=True
            )
        finally:
            moto.close()

    results = {b["name"].split("/")[0]: b for b in json.loads(done.stdout)["benchmarks"]}
    mbps = {name: b["bytes_per_second"] / 1e6 for name, b in results.items() if "bytes_per_second" in b}
    size = next(iter(results.values()))["bytes"]
    print(f"tensor of 1,000,000 floats, JSON body {size / 1e6:.1f} MB; S3 over {'HTTPS' if https else 'HTTP'} (moto)")
    for name in results:
        err = results[name].get("error_message")
        print(f"  {name:24s} {mbps.get(name, 0):9.1f} MB/s" + (f"  ({err})" if err else ""))
    print("ratios (store / peer, same bytes, same run):")
    for ours, peer in PAIRS:
        if ours in mbps and peer in mbps and mbps[peer] > 0:
            print(f"  {ours:20s} / {peer:24s} = {mbps[ours] / mbps[peer]:.3f}")


if __name__ == "__main__":
    main()
