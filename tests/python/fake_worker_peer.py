"""A stand-in worker's WebSocket side, run in its own process (the module
keeps the interpreter lock while it shuts workers down, so a server thread in
the test's own interpreter could never answer).

As a script: listens on 127.0.0.1, refuses the upgrade with 401 when a token
is required and the query's "token" differs, appends one JSON line per text
message ({"path": request path with query, "text": message}) to the log,
answers an AssignPlan with a failed PlanResult ("fake worker refuses")
and nothing else, and prints its port once it listens.
As a module: FakeWorkerPeer, a context manager that runs the script."""

import json
import sys
import time

from fake_peer_process import PeerProcess, log_path
from processes import HANG_DEADLINE


REFUSAL = "fake worker refuses"


class FakeWorkerPeer(PeerProcess):
    def __init__(self, tmp_path, token=None):
        log = log_path(tmp_path, "peer")
        super().__init__(__file__, [str(log)] + ([token] if token is not None else []), log, "fake coordinator")
        self.address = f"ws://127.0.0.1:{self.port}"

    def messages(self, count=0, timeout=HANG_DEADLINE):
        deadline = time.monotonic() + timeout
        while True:
            got = self.logged()
            if len(got) >= count or time.monotonic() > deadline:
                return got
            time.sleep(0.05)


def _serve(log, token):
    from http import HTTPStatus
    from urllib.parse import parse_qs, urlsplit

    from websockets.sync.server import serve

    def check(connection, request):
        given = parse_qs(urlsplit(request.path).query).get("token", [None])[0]
        if token is not None and given != token:
            return connection.respond(HTTPStatus.UNAUTHORIZED, "")
        return None

    def handler(ws):
        try:
            for message in ws:
                if isinstance(message, str):
                    with open(log, "a") as f:
                        f.write(json.dumps({"path": ws.request.path, "text": message}) + "\n")
                    if json.loads(message).get("type") == "AssignPlan":
                        ws.send(json.dumps({"type": "PlanResult", "worker_id": "fake", "plan_id": "other",
                                            "result": {"status": "Failed", "error": REFUSAL, "duration_ms": 0}}))
        except Exception:
            pass

    with serve(handler, "127.0.0.1", 0, process_request=check) as server:
        print(server.socket.getsockname()[1], flush=True)
        server.serve_forever()


if __name__ == "__main__":
    _serve(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None)
