"""Runs moto's S3-compatible server on 127.0.0.1 for the store tests.

Usage: python s3_moto_runner.py [--cert CERT --key KEY] [--lifetime SECONDS]

Authentication is on: only the first four requests go unchecked (the test
fixture uses them to create a user, its policy, its access key and the
bucket); every later request must carry a valid signature. Prints
"PORT <n>" once listening, then serves until its parent process goes away,
stdin closes, or the lifetime ends, so a crashed test run leaves nothing
behind.
"""

import argparse
import os
import sys
import threading
import time

# moto reads this when it is imported.
os.environ["INITIAL_NO_AUTH_ACTION_COUNT"] = "4"
os.environ.setdefault("AWS_DEFAULT_REGION", "us-east-1")

from werkzeug.serving import make_server  # noqa: E402

from moto.moto_server.werkzeug_app import (  # noqa: E402
    DomainDispatcherApplication,
    MotoRequestHandler,
    create_backend_app,
)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--lifetime", type=float, default=1800.0)
    args = parser.parse_args()

    ssl_context = None
    if args.cert and args.key:
        import ssl

        ssl_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ssl_context.load_cert_chain(args.cert, args.key)

    app = DomainDispatcherApplication(create_backend_app)
    server = make_server(
        "127.0.0.1", 0, app, threaded=True, request_handler=MotoRequestHandler, ssl_context=ssl_context
    )
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)

    parent = os.getppid()
    deadline = time.monotonic() + args.lifetime
    stdin_closed = threading.Event()

    def watch_stdin() -> None:
        sys.stdin.read()
        stdin_closed.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    while not stdin_closed.wait(0.5):
        if os.getppid() != parent or time.monotonic() > deadline:
            break
    server.shutdown()


if __name__ == "__main__":
    main()
