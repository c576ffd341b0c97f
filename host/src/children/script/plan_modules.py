# The modules a plan used: what its key's template imports. At the end of
# each plan of a key, the worker asks its child (MODULES) which modules it
# imported since it started, and has a template process import them once the
# key is seen again; later plans of the key are forked from the template with
# the imports done. This sees what the filters imported at load time and
# inside fit and forward alike, with requirements or without: a filter whose
# module imports nothing at its top may still import a library inside
# forward.
#
# Only modules the template can import as the plan's child did are named: of
# the standard library, or of a distribution installed in the directory the
# module was imported from (its record there claims the module's top-level
# name). Never a module that travelled by value (it is no file of an
# installed distribution), never the filters' own main program, never a file
# that merely lies on the path.
#
# Owns the names this process had before its first command, and what it
# read of the distributions' records (read once per directory, and only
# once something was imported). Starts and ends nothing.
import importlib.machinery
import os
import re
import sys

# A module name: identifiers joined by dots.
_MODULE_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*\Z")

# The modules this process had before its first command.
_base_modules = frozenset()

# Directory -> the top-level module names its distributions install.
_installed_tops_in = {}

# How a module's file ends: a top-level module installed as a single file.
_MODULE_SUFFIXES = tuple(importlib.machinery.all_suffixes())


def note_start_modules():
    """What this process imported before its first command is not its plan's."""
    global _base_modules
    _base_modules = frozenset(sys.modules)


def _read(dist, name):
    try:
        return dist.read_text(name) or ""
    except Exception:
        return ""


def _record_tops(text):
    """The top-level module names of a RECORD's paths: a package's directory,
    or a module's single file."""
    names = set()
    for line in text.splitlines():
        path = line.rsplit(",", 2)[0].strip('"')
        first, sep, _ = path.partition("/")
        if not sep:
            if not first.endswith(_MODULE_SUFFIXES):
                continue
            first = first.split(".", 1)[0]
        elif first.endswith((".dist-info", ".egg-info", ".data")) or first in ("..", "__pycache__"):
            continue
        if first.isidentifier():
            names.add(first)
    return names


def _installed_tops(directory):
    """The top-level module names the distributions recorded in `directory`
    install: from each one's top_level.txt and RECORD (read as text: parsing
    every record's files one by one takes a large environment half a second)."""
    tops = _installed_tops_in.get(directory)
    if tops is not None:
        return tops
    tops = set()
    try:
        import importlib.metadata as metadata

        dists = list(metadata.distributions(path=[directory]))
    except Exception:
        dists = []
    for dist in dists:
        tops.update(line.strip() for line in _read(dist, "top_level.txt").splitlines() if line.strip())
        tops |= _record_tops(_read(dist, "RECORD"))
    _installed_tops_in[directory] = tops
    return tops


def _imported_from(module):
    """The directories a top-level module was imported from: that of its
    package's directory, or of its file; each portion's of a namespace
    package. None for a module with no file (built in, or made in memory)."""
    path = getattr(module, "__file__", None)
    if isinstance(path, str):
        path = os.path.realpath(path)
        if os.path.basename(path).startswith("__init__."):
            path = os.path.dirname(path)
        return [os.path.dirname(path)]
    portions = getattr(module, "__path__", None)
    if portions is None:
        return None
    try:
        return [os.path.dirname(os.path.realpath(p)) for p in portions if isinstance(p, str)]
    except Exception:
        return None


def _installed(top):
    """Whether the top-level module `top` is one of an installed
    distribution's, where it was imported from."""
    module = sys.modules.get(top)
    where = _imported_from(module) if module is not None else None
    return bool(where) and any(top in _installed_tops(d) for d in where)


def cmd_modules(cmd):
    """The modules imported since this process started, in the order their
    imports began, that the standard library or an installed distribution
    provides. Quick when nothing was imported (a template's child, as a
    rule): the distributions' records are read only for what was."""
    global _base_modules
    imported = [
        name for name, module in list(sys.modules.items())
        if name not in _base_modules and module is not None and _MODULE_NAME.match(name)
        and name.partition(".")[0] not in ("__main__", "__mp_main__")
    ]
    before = set(sys.modules)
    found = []
    verdicts = {}
    for name in imported:
        top = name.partition(".")[0]
        if top not in verdicts:
            verdicts[top] = top in sys.stdlib_module_names or _installed(top)
        if verdicts[top]:
            found.append(name)
    # What reading the records imported is this script's, not the plan's.
    _base_modules = _base_modules | (set(sys.modules) - before)
    return {"ok": True, "modules": found}
