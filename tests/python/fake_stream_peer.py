"""A stand-in worker for streamed forwards, run in its own process: reads the
binary frames with msgpack, logs one JSON line per message, and answers as
its mode says.

Modes:
- "echo": every chunk answered with a ChunkResult holding the chunk's value;
  after the end, a text frame holding a JSON object, then a StreamComplete
  naming another stream, with an empty inline output.
- "fail-begin", "fail-second", "fail-end": the begin message, the second
  chunk or the end answered with a failed StreamComplete; nothing else is
  answered.
- "close": nothing answered; the connection is closed after the end.
- a JSON object {"answers": [...], "last": form, "reversed": bool}: chunk i
  answered with a ChunkResult holding the value form answers[i] (in reverse
  chunk order, all after the end, when "reversed"); after the end, a
  StreamComplete with the inline output "last".
As a module: FakeStreamPeer, a context manager that runs the script."""

import json
import sys
import time

from fake_peer_process import PeerProcess, log_path
from processes import HANG_DEADLINE


FAILURE = "fake stream fails"


class FakeStreamPeer(PeerProcess):
    def __init__(self, tmp_path, mode):
        log = log_path(tmp_path, "stream-peer")
        super().__init__(__file__, [str(log), mode], log, "fake coordinator")
        self.address = f"ws://127.0.0.1:{self.port}"

    def messages(self, until=None, timeout=HANG_DEADLINE):
        """The logged messages, once one tagged `until` is in (or the time is up)."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.logged()
            if until is None or any(m[0] == until for m in got) or time.monotonic() > deadline:
                return got
            time.sleep(0.05)


def _summary(message):
    tag = message[0]
    if tag == "StreamBegin":
        _, stream_id, plan_id, total, plan = message
        nodes = [f[0] for f in plan[3]]
        return [tag, stream_id, plan_id, total, plan[0], plan[2], plan[4], plan[5], nodes]
    return message


def _serve(log, mode):
    import msgpack
    from websockets.sync.server import serve

    def record(entry):
        with open(log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    script = json.loads(mode) if mode.startswith("{") else None
    held = []

    def handler(ws):
        try:
            for frame in ws:
                if isinstance(frame, str):
                    record(["text", frame])
                    continue
                message = msgpack.unpackb(frame, raw=False)
                record(_summary(message))
                tag = message[0]
                if script is not None:
                    if tag == "ChunkData":
                        answer = msgpack.packb(["ChunkResult", message[1], message[2], script["answers"][message[2]]])
                        if script.get("reversed"):
                            held.insert(0, answer)
                        else:
                            ws.send(answer)
                    elif tag == "StreamEnd":
                        for answer in held:
                            ws.send(answer)
                        ws.send(msgpack.packb(["StreamComplete", message[1],
                                               ["Success", ["Inline", script["last"]], 0, {}]]))
                    continue
                if tag == "ChunkData" and mode == "echo":
                    ws.send(msgpack.packb(["ChunkResult", message[1], message[2], message[3]]))
                elif (tag, mode) in (("StreamBegin", "fail-begin"), ("StreamEnd", "fail-end")) or (
                        tag == "ChunkData" and mode == "fail-second" and message[2] == 1):
                    ws.send(msgpack.packb(["StreamComplete", message[1], ["Failed", FAILURE, 0]]))
                elif tag == "StreamEnd" and mode == "echo":
                    ws.send(json.dumps({"status": "not a stream message"}))
                    ws.send(msgpack.packb(["StreamComplete", "another", ["Success", ["Inline", ["Empty"]], 0, {}]]))
                elif tag == "StreamEnd" and mode == "close":
                    ws.close()
                    return
        except Exception:
            pass

    with serve(handler, "127.0.0.1", 0) as server:
        print(server.socket.getsockname()[1], flush=True)
        server.serve_forever()


if __name__ == "__main__":
    _serve(sys.argv[1], sys.argv[2])
