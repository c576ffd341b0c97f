"""What the benchmark scripts need before they run: the C++ programs they
drive, built in one optimised build directory of this checkout (build/bench,
configured like the package's own Release build, with the benchmarks and the
tools switched on), and the Python modules they import.

`program("value_codec_bench")` configures build/bench the first time and then
brings the program up to date (a no-op once built), so a figure always
measures the code of the checkout. CMAKE_BUILD_PARALLEL_LEVEL (default 4) and
ccache, when installed, are used as for any other build.
"""

import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BUILD = REPO / "build" / "bench"

# Where each program lands below the build directory.
PLACES = {"vorn_worker_serve": "tools"}


def _cmake() -> str:
    found = shutil.which("cmake") or shutil.which("cmake", path=os.path.dirname(sys.executable))
    if not found:
        sys.exit("cmake not found: run ./scripts/setup first")
    return found


def _configure(cmake: str) -> None:
    args = [cmake, "-S", str(REPO), "-B", str(BUILD), "-DCMAKE_BUILD_TYPE=Release", "-DVORN_BUILD_BENCH=ON",
            "-DVORN_BUILD_TESTS=ON", f"-DPython_EXECUTABLE={sys.executable}"]
    if shutil.which("ninja") or shutil.which("ninja", path=os.path.dirname(sys.executable)):
        args += ["-G", "Ninja"]
    if shutil.which("ccache"):
        args.append("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache")
    print(f"configuring {BUILD.relative_to(REPO)} (first run only)", file=sys.stderr, flush=True)
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


def program(target: str) -> Path:
    """The path of `target` built from this checkout, building it when needed."""
    cmake = _cmake()
    if not (BUILD / "CMakeCache.txt").exists():
        _configure(cmake)
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    done = subprocess.run([cmake, "--build", str(BUILD), "--target", target, "-j", jobs],
                          capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"building {target} failed:\n{done.stdout[-4000:]}{done.stderr[-2000:]}")
    path = BUILD / PLACES.get(target, "bench") / target
    if not path.exists():
        sys.exit(f"{target} was built but is not at {path}")
    return path


def require(*modules: str, hint: str = "pip install -r requirements-dev.txt") -> None:
    """Ends the run with one line naming what to install when a module is missing."""
    missing = [m for m in modules if importlib.util.find_spec(m) is None]
    if missing:
        sys.exit(f"{Path(sys.argv[0]).name} needs {', '.join(missing)}: run `{hint}` first")


def require_vorn() -> None:
    require("vorn", hint="pip install --no-build-isolation .")
