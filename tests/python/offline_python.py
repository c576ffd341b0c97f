"""A worker's tools without an index: a directory to put first on a worker's
PATH whose "python3" builds environments offline. For "-m venv [...] DIR" it
makes DIR/bin/python (the real interpreter, whose ensurepip does nothing) and DIR/bin/pip, a fake that logs each
call (with the requirements file it is given) and fails as pip does when it
cannot reach an index (or, given HANGING_PIP, one that logs its process id
and then installs until its worker ends); every other call runs the real
interpreter, so fallbacks and plans without requirements run for real."""

import os
import sys

PIP = """#!/bin/sh
echo "pip $*" >> '{log}'
if [ "$2" = -r ]; then sed 's/^/  req /' "$3" >> '{log}'; echo >> '{log}'; fi
echo "ERROR: No matching distribution found (no index)" >&2
exit 1
"""

# Logs "pip {pid} {args}", then installs for as long as the worker that
# started it lives (two minutes at most), and fails.
HANGING_PIP = """#!/bin/sh
echo "pip $$ $*" >> '{log}'
i=0
while kill -0 $PPID 2>/dev/null && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done
exit 1
"""

# An environment's interpreter: the real one, except that its ensurepip
# (which the worker runs after "-m venv --without-pip") leaves the fake pip be.
ENV_PYTHON = """#!/bin/sh
[ "$1 $2 $3" = "-I -m ensurepip" ] && exit 0
exec '{python}' "$@"
"""

# The environment's directory is the last argument.
PYTHON3 = """#!/bin/sh
if [ "$1" = -m ] && [ "$2" = venv ]; then
  for dir; do :; done
  echo "venv $dir" >> '{log}'
  mkdir -p "$dir/bin"
  cp '{env_python}' "$dir/bin/python"
  cp '{pip}' "$dir/bin/pip"
  exit 0
fi
exec '{python}' "$@"
"""


class OfflinePython:
    def __init__(self, tmp_path, pip_script=PIP):
        self.bin = tmp_path / "offline-bin"
        self.bin.mkdir()
        self.log = tmp_path / "offline-tools.log"
        pip = tmp_path / "offline-pip"
        pip.write_text(pip_script.format(log=self.log))
        pip.chmod(0o755)
        env_python = tmp_path / "offline-env-python"
        env_python.write_text(ENV_PYTHON.format(python=sys.executable))
        env_python.chmod(0o755)
        python3 = self.bin / "python3"
        python3.write_text(PYTHON3.format(log=self.log, python=sys.executable, pip=pip, env_python=env_python))
        python3.chmod(0o755)
        # The fake first, then the real interpreter's own directory.
        self.path = os.pathsep.join([str(self.bin), os.path.dirname(sys.executable), os.environ.get("PATH", "")])

    def calls(self):
        return self.log.read_text().splitlines() if self.log.exists() else []

    def venvs(self):
        return [c for c in self.calls() if c.startswith("venv ")]

    def pip_pids(self):
        """The process ids of the HANGING_PIP calls so far."""
        return [int(c.split()[1]) for c in self.calls() if c.startswith("pip ")]

    def requirement_lines(self):
        return [c[len("  req "):] for c in self.calls() if c.startswith("  req ")]
