"""Upload of a 100 MB value (a tensor of 12,500,000 floats) to a worker,
against encoding and decoding the same value in-process.

No vorn codec is reachable from Python, so the in-process side is Python's
json.dumps + json.loads of the value's JSON form
{"type":"Tensor","data":{"values":[...],"shape":[N]}} (a stand-in; the C++
codec itself is measured by bench/value_codec_bench).

Two measures of the upload:
  - the upload leg alone: the value's JSON text (json.dumps, timed) posted to
    the worker's "/upload" with http.client, which decodes and stores it and
    answers with its reference; goal: within 2x of json.dumps + json.loads;
  - end to end through vorn's client: a forward whose input is above the
    10 MiB threshold goes through "/upload"; the filter returns only the
    length, so nothing large comes back. This also holds the dispatch and the
    filter child's own decode of the list (timed apart in a python3 child).

Usage: python bench/upload_bench.py
"""

import gc
import http.client
import json
import time



# vorn (and numpy) are imported inside functions: a filter's module that
# holds a site-packages module is sent with it as a requirement, and the
# worker then prepares a virtual environment for the plan. These benchmarks
# measure the remote path itself, so their filters' module names none.
from remote_common import LocalWorker, ms, run_child

N = 12_500_000
REPEATS = 3
HTTP_TIMEOUT = 300


class Length:
    _kind = "stateless"

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        return [float(len(x))]


def value_form(x):
    return {"type": "Tensor", "data": {"values": x, "shape": [len(x)]}}


def post_upload(worker, body):
    conn = http.client.HTTPConnection("127.0.0.1", worker.port, timeout=HTTP_TIMEOUT)
    try:
        conn.request("POST", f"/upload?token={worker.token}", body=body,
                     headers={"Content-Type": "application/json"})
        answer = conn.getresponse()
        reply = answer.read()
        if answer.status != 200:
            raise RuntimeError(f"upload answered {answer.status}")
        return json.loads(reply)
    finally:
        conn.close()


CHILD_LOADS = r"""
import json, time
import numpy as np
text = json.dumps(np.random.default_rng(1).random({n}).tolist())
best = float("inf")
for _ in range({repeats}):
    t = time.perf_counter(); json.loads(text); best = min(best, time.perf_counter() - t)
print(best)
"""


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def main():
    import numpy as np
    import vorn

    x = np.random.default_rng(1).random(N).tolist()
    form = value_form(x)

    # In-process: encode + decode of the value form.
    t_dumps = t_loads = float("inf")
    for _ in range(REPEATS):
        d, text = timed(lambda: json.dumps(form))
        t_dumps = min(t_dumps, d)
        d, back = timed(lambda: json.loads(text))
        t_loads = min(t_loads, d)
        assert back["data"]["values"][-1] == x[-1]
        del back
        gc.collect()
    body = text.encode()
    del text
    print(f"value: {N:,} floats ({N * 8 / 1e6:.0f} MB as doubles, {len(body) / 1e6:.0f} MB as JSON text)")

    t_post = t_leg = t_forward = float("inf")
    with LocalWorker() as worker:
        ref = post_upload(worker, body)
        for _ in range(REPEATS):
            d, ref = timed(lambda: post_upload(worker, body))
            t_post = min(t_post, d)
            d, _ = timed(lambda: post_upload(worker, json.dumps(form).encode()))
            t_leg = min(t_leg, d)
            gc.collect()
        del body
        gc.collect()

        g = vorn.Graph()
        g.node("length", Length())
        g.add_worker(worker.address, token=worker.token)
        g.fit([0.0])
        assert g.forward(x) == [float(N)]
        for _ in range(REPEATS):
            d, out = timed(lambda: g.forward(x))
            t_forward = min(t_forward, d)
            assert out == [float(N)]

    t_child = float(run_child(CHILD_LOADS.format(n=N, repeats=REPEATS)))
    codec = t_dumps + t_loads
    print(f"upload answer: {ref}")
    print(f"\nbest of {REPEATS} each")
    print(f"  in-process json.dumps {ms(t_dumps)}   json.loads {ms(t_loads)}   both {ms(codec)}")
    print(f"  POST /upload of the ready text (transfer + worker decode + store) {ms(t_post)}")
    print(f"  upload leg: json.dumps + POST /upload                             {ms(t_leg)}")
    print(f"  upload leg / (dumps + loads)   {t_leg / codec:8.2f}x   (goal <= 2)")
    print(f"\n  vorn forward through the worker (input uploaded), total           {ms(t_forward)}")
    print(f"  of which, at least, the filter child's json.loads of the list      {ms(t_child)}")
    print(f"  forward / (dumps + loads)      {t_forward / codec:8.2f}x")
    print(f"  (forward - child's loads) / (dumps + loads) {(t_forward - t_child) / codec:8.2f}x")


if __name__ == "__main__":
    main()
