"""A stand-in coordinator, run in its own process: the module holds the
interpreter lock while it talks to a coordinator, so a server thread in the
test's own interpreter could never answer.

As a script: answers every request with the given status and body, appends
one JSON line per request (method, path with query, content type, body) to
the log file, and prints its port once it listens on 127.0.0.1.
As a module: FakeCoordinator, a context manager that runs the script."""

import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from fake_peer_process import PeerProcess, log_path
from processes import HANG_DEADLINE


class FakeCoordinator(PeerProcess):
    def __init__(self, tmp_path, status=200, body=b"[]"):
        log = log_path(tmp_path, "coordinator")
        body_file = log.with_suffix(".body")
        body_file.write_bytes(body)
        super().__init__(__file__, [str(status), str(body_file), str(log)], log, "fake coordinator")
        self.url = f"http://127.0.0.1:{self.port}"

    def requests(self):
        return self.logged()

    def wait_for_requests(self, count, timeout=HANG_DEADLINE):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.requests()
            if len(got) >= count:
                return got
            time.sleep(0.05)
        return self.requests()


def _serve(status, body, log):
    class Handler(BaseHTTPRequestHandler):
        def _answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            received = self.rfile.read(length) if length else b""
            with open(log, "a") as f:
                f.write(json.dumps({
                    "method": self.command,
                    # As sent: the handler's own path folds leading slashes.
                    "path": self.requestline.split(" ")[1],
                    "content_type": self.headers.get("Content-Type"),
                    "body": received.decode("utf-8", "replace"),
                }) + "\n")
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        do_GET = do_POST = _answer

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    with open(sys.argv[2], "rb") as f:
        payload = f.read()
    _serve(int(sys.argv[1]), payload, sys.argv[3])
