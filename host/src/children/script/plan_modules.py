# The modules a plan used: what its key's template imports. At the end of
# each plan of a key, the worker asks its child (MODULES, with the plan's
# requirements) which modules it imported since it started, and has a
# template process import them once the key is seen again; later plans of
# the key are forked from the template with the imports done. This sees what
# the filters imported at load time and inside fit and forward alike. Only
# modules of the standard library, or of a distribution among the
# requirements or what they depend on, are named: never one that travelled
# by value, never the filters' own main program.
#
# Owns the names this process had before its first command. Starts and ends
# nothing: it reads sys.modules and the distributions' records.
import re
import sys

# A module name: identifiers joined by dots.
_MODULE_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*\Z")

# The modules this process had before its first command.
_base_modules = frozenset()


def note_start_modules():
    """What this process imported before its first command is not its plan's."""
    global _base_modules
    _base_modules = frozenset(sys.modules)


def _distribution_name(requirement):
    """The normalised distribution name of a requirement ("scikit-learn==1.5" -> "scikit-learn")."""
    name = re.split(r"[\s=<>!~;\[@(]", requirement.strip(), maxsplit=1)[0]
    return re.sub(r"[-_.]+", "-", name).lower()


def _top_level_names(dist):
    """The top-level module names a distribution installs."""
    names = set()
    try:
        text = dist.read_text("top_level.txt")
    except Exception:
        text = None
    if text:
        names.update(line.strip() for line in text.splitlines() if line.strip())
    for path in dist.files or ():
        parts = path.parts
        if not parts or parts[0].endswith((".dist-info", ".egg-info", ".data")) or parts[0] in ("..", "__pycache__"):
            continue
        top = parts[0]
        if len(parts) == 1:
            top = top.split(".", 1)[0]
        if top.isidentifier():
            names.add(top)
    return names


def _find_distribution(metadata, name):
    """The installed distribution of a normalised name: found by its
    directory's name, else (a directory named otherwise) by its metadata."""
    try:
        return metadata.distribution(name)
    except Exception:
        pass
    for dist in metadata.distributions():
        try:
            if _distribution_name(dist.metadata["Name"] or "") == name:
                return dist
        except Exception:
            continue
    return None


def _provided_tops(requirements):
    """The top-level module names the required distributions, and those they
    depend on, install: asked of these distributions' own records only."""
    try:
        import importlib.metadata as metadata
    except Exception:
        return set()
    tops = set()
    todo = [_distribution_name(r) for r in requirements if isinstance(r, str)]
    done = set()
    while todo and len(done) < 200:
        name = todo.pop()
        if not name or name in done:
            continue
        done.add(name)
        dist = _find_distribution(metadata, name)
        if dist is None:
            continue
        tops |= _top_level_names(dist)
        for req in dist.requires or ():
            # A dependency of an extra that was not asked for is not there.
            if "extra" in req.partition(";")[2]:
                continue
            todo.append(_distribution_name(req))
    return tops


def cmd_modules(cmd):
    """The modules imported since this process started, in the order their
    imports began, that the standard library or the command's requirements
    provide. Quick when nothing was imported (a template's child, as a
    rule): the distributions' records are read only for what was."""
    # Taken before the records are read, which imports modules of this
    # script's own.
    imported = [
        name for name, module in list(sys.modules.items())
        if name not in _base_modules and module is not None and _MODULE_NAME.match(name)
        and name.partition(".")[0] not in ("__main__", "__mp_main__")
    ]
    if not imported:
        return {"ok": True, "modules": []}
    tops = _provided_tops(cmd.get("requirements") or [])
    found = [name for name in imported if name.partition(".")[0] in sys.stdlib_module_names
             or name.partition(".")[0] in tops]
    return {"ok": True, "modules": found}
