#!/usr/bin/env python3
"""A tensor of 1,000,000 floats through our value codecs and through the peers,
in one run: JSON text (ours, orjson, Python's json) and MessagePack (ours, the
msgpack package). Prints MB/s for each and how many times faster ours is.

    python bench/value_codec_peers.py [--binary path/to/value_codec_bench] [--repetitions 5]

(without --binary, build/bench's, configured and brought up to date by bench_build.py)

Our side is the Google Benchmark binary bench/value_codec_bench.cpp, run with
--benchmark_format=json; the peers run here on the same floats (SplitMix64 from
seed 42, uniform in [-1, 1)) as a list of floats in the same document shape:
{"type":"Tensor","data":{"values":[...],"shape":[n]}} and ["Tensor",[values,shape]].
Every figure is the best of the repetitions (the machine may be shared).
"""
import argparse
import json
import subprocess
import time

from bench_build import program, require

require("msgpack", "orjson")
import msgpack  # noqa: E402
import orjson  # noqa: E402

COUNT = 1_000_000
MASK = (1 << 64) - 1


def draws(n):
    state = 42
    out = []
    for _ in range(n):
        state = (state + 0x9E3779B97F4A7C15) & MASK
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        z ^= z >> 31
        out.append((z >> 11) * 2.0**-53 * 2.0 - 1.0)
    return out


def best_seconds(fn, repetitions):
    best = float("inf")
    for _ in range(repetitions):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def ours(binary, repetitions):
    """Best seconds and bytes per benchmark name, from the C++ binary."""
    out = subprocess.run(
        [binary, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
         "--benchmark_filter=BM_Tensor(Json|Msgpack)(Encode|Decode)$"],
        check=True, capture_output=True, text=True).stdout
    result = {}
    for run in json.loads(out)["benchmarks"]:
        if run.get("run_type") != "iteration" or run.get("error_occurred"):
            continue
        unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run["time_unit"]]
        seconds = run["real_time"] * unit
        name = run["run_name"]
        prev = result.get(name)
        if prev is None or seconds < prev[0]:
            result[name] = (seconds, int(run["bytes"]))
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=None)
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()
    binary = args.binary or program("value_codec_bench")

    values = draws(COUNT)
    json_doc = {"type": "Tensor", "data": {"values": values, "shape": [COUNT]}}
    msgpack_doc = ["Tensor", [values, [COUNT]]]
    reps = args.repetitions

    orjson_text = orjson.dumps(json_doc)
    json_text = json.dumps(json_doc, separators=(",", ":"))
    packed = msgpack.packb(msgpack_doc)
    assert orjson.loads(orjson_text)["data"]["values"] == values
    assert msgpack.unpackb(packed)[1][0] == values

    peers = {
        "json encode": {
            "orjson": (best_seconds(lambda: orjson.dumps(json_doc), reps), len(orjson_text)),
            "json": (best_seconds(lambda: json.dumps(json_doc, separators=(",", ":")), max(1, reps // 2)),
                     len(json_text)),
        },
        "json decode": {
            "orjson": (best_seconds(lambda: orjson.loads(orjson_text), reps), len(orjson_text)),
            "json": (best_seconds(lambda: json.loads(json_text), max(1, reps // 2)), len(json_text)),
        },
        "msgpack encode": {"msgpack": (best_seconds(lambda: msgpack.packb(msgpack_doc), reps), len(packed))},
        "msgpack decode": {"msgpack": (best_seconds(lambda: msgpack.unpackb(packed), reps), len(packed))},
    }
    mine = ours(binary, reps)
    our_names = {
        "json encode": "BM_TensorJsonEncode",
        "json decode": "BM_TensorJsonDecode",
        "msgpack encode": "BM_TensorMsgpackEncode",
        "msgpack decode": "BM_TensorMsgpackDecode",
    }

    print(f"tensor of {COUNT:,} floats; best of {reps}; ours: {binary}")
    print(f"{'work':<16}{'codec':<10}{'ms':>9}{'MB/s':>9}   ours faster by")
    for work, peer_figures in peers.items():
        our_seconds, our_bytes = mine[our_names[work]]
        print(f"{work:<16}{'vorn':<10}{our_seconds * 1e3:>9.1f}{our_bytes / our_seconds / 1e6:>9.0f}")
        for peer, (seconds, size) in peer_figures.items():
            print(f"{'':<16}{peer:<10}{seconds * 1e3:>9.1f}{size / seconds / 1e6:>9.0f}"
                  f"   x{seconds / our_seconds:.2f}")


if __name__ == "__main__":
    main()
