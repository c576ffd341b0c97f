"""Plan codec throughput against Python peers, on the same plans.

Runs the plan benchmarks of compile_bench (the compiled plans of a 10,000-node
chain and of a 10,000-node layered DAG, 100 nodes wide) and measures Python's
json, orjson and the msgpack package encoding and decoding the same plan
structures, built here from the compiler's rules: the chain (every third node
not differentiable) compiles to a sequence of single steps and composite pairs,
the layered DAG to a sequence of 100 parallel steps of 100 nodes each. The
document sizes are checked against the benchmark's so that both sides measure
the same bytes. The peers decode to plain dicts and lists; ours decodes to the
typed plan. Prints MB/s and our speed as a ratio of each peer's.

    python bench/plan_codec_peers.py [path/to/compile_bench]   (default: build/bench's, configured and
    brought up to date by bench_build.py)
"""

import json
import subprocess
import sys
import time
from pathlib import Path

from bench_build import program, require

require("msgpack", "orjson")
import msgpack  # noqa: E402
import orjson  # noqa: E402

NODES = 10_000
WIDTH = 100
# The codec operations compared with the peers, as compile_bench names them after "BM_Plan".
OPS = ("JsonEncode", "JsonDecode", "MsgPackEncode", "MsgPackDecode")


def ex(i):
    return {"Execute": {"node_id": f"n{i}"}}


def chain_plan():
    steps, i = [], 0
    while i < NODES:
        if i % 3 == 0 or i + 1 == NODES:
            steps.append(ex(i))
            i += 1
        else:
            steps.append({"Composite": {"node_ids": [f"n{i}", f"n{i + 1}"]}})
            i += 2
    return {"Sequence": steps}


def layered_plan():
    return {"Sequence": [{"Parallel": [ex(i) for i in range(base, base + WIDTH)]}
                         for base in range(0, NODES, WIDTH)]}


def compact(plan):
    """The MessagePack structure: struct contents as arrays in field order."""
    if plan == "Empty":
        return plan
    ((name, content),) = plan.items()
    if name in ("Sequence", "Parallel"):
        return {name: [compact(p) for p in content]}
    return {name: list(content.values())}


def best_seconds(fn, budget=1.0):
    """Best of repeated timings, each over enough calls to take ~50 ms."""
    calls, start = 0, time.perf_counter()
    while time.perf_counter() - start < 0.05:
        fn()
        calls += 1
    best, deadline = float("inf"), time.perf_counter() + budget
    while time.perf_counter() < deadline:
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - t0) / calls)
    return best


def ours(binary):
    out = subprocess.run(
        [str(binary), f"--benchmark_filter=^BM_Plan({'|'.join(OPS)})/", "--benchmark_format=json",
         "--benchmark_repetitions=3",
         "--benchmark_report_aggregates_only=true"],
        capture_output=True, check=True, text=True,
    ).stdout
    results = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        name = b["run_name"]  # BM_PlanJsonEncode/wide:0
        op, wide = name.split("/")
        op = op.removeprefix("BM_Plan")
        # The parse-only benchmarks (BM_PlanJsonTree, ...) report no document size.
        if op not in OPS or "doc_bytes" not in b:
            continue
        results[(op, wide.endswith("1"))] = (b["bytes_per_second"], int(b["doc_bytes"]))
    return results


def main():
    if len(sys.argv) > 1:
        binary = Path(sys.argv[1])
    else:
        binary = program("compile_bench")
    measured = ours(binary)
    print(f"{'plan':8} {'operation':15} {'vorn MB/s':>10}   peers (MB/s, vorn ratio)")
    for wide, plan in ((False, chain_plan()), (True, layered_plan())):
        label = "layered" if wide else "chain"
        text = json.dumps(plan, separators=(",", ":")).encode()
        packed = msgpack.packb(compact(plan))
        peers = {
            "JsonEncode": (len(text), {"json": lambda: json.dumps(plan, separators=(",", ":")),
                                       "orjson": lambda: orjson.dumps(plan)}),
            "JsonDecode": (len(text), {"json": lambda: json.loads(text), "orjson": lambda: orjson.loads(text)}),
            "MsgPackEncode": (len(packed), {"msgpack": lambda: msgpack.packb(compact_plan)}),
            "MsgPackDecode": (len(packed), {"msgpack": lambda: msgpack.unpackb(packed)}),
        }
        compact_plan = compact(plan)
        for op, (size, fns) in peers.items():
            rate, doc = measured[(op, wide)]
            assert doc == size, f"{label} {op}: vorn measured {doc} bytes, the peer {size}"
            cells = []
            for peer, fn in fns.items():
                peer_rate = size / best_seconds(fn)
                cells.append(f"{peer} {peer_rate / 1e6:7.1f} (x{rate / peer_rate:.2f})")
            print(f"{label:8} {op:15} {rate / 1e6:10.1f}   " + "   ".join(cells))


if __name__ == "__main__":
    main()
