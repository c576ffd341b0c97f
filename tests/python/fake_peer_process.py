"""The scaffold the fake peers share: each is a script run in its own
process (the module holds the interpreter lock while it talks to a peer, so a
server thread in the test's own interpreter could never answer). The script
gets an argument vector, listens on 127.0.0.1 port 0, prints the port it
bound once it listens and appends one JSON line to its log per thing it saw.
PeerProcess starts it, reads the port back, reads the log and kills it."""

import json
import os
import selectors
import subprocess
import sys
import time
from processes import HANG_DEADLINE


def log_path(tmp_path, stem):
    """A log file of its own in the test's temp dir, even for several peers of one test."""
    return tmp_path / f"{stem}-{os.getpid()}-{time.monotonic_ns()}.jsonl"


def read_line(proc, timeout, name):
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    if not sel.select(timeout):
        proc.kill()
        proc.wait(HANG_DEADLINE)
        raise TimeoutError(f"{name} did not start")
    return proc.stdout.readline().decode().strip()


class PeerProcess:
    """Runs `script` with `args` (the log is the peer's to name among them);
    `name` is said when it does not start within 10 s."""

    def __init__(self, script, args, log, name):
        self.log = log
        self.proc = subprocess.Popen([sys.executable, script, *args], stdout=subprocess.PIPE)
        self.port = int(read_line(self.proc, 10, name))

    def logged(self):
        """The log's entries so far, in the order they were written."""
        if not self.log.exists():
            return []
        return [json.loads(l) for l in self.log.read_text().splitlines() if l]

    def close(self):
        self.proc.kill()
        self.proc.wait(HANG_DEADLINE)
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
