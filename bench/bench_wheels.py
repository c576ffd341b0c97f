"""Wheels a benchmark makes for itself, with no package index: a small
distribution of its own (one package, and optionally a .pth line that runs
at every start of an interpreter that has it installed), and a distribution
installed here repacked as it is. A worker given PIP_NO_INDEX=1 and
PIP_FIND_LINKS=<folder> builds its environments from them, offline and in
seconds; `unpack` installs a wheel into a directory the bench puts on its
own path, where the client finds the distribution as an installed one."""

import base64
import csv
import hashlib
import importlib.metadata
import io
import os
import re
import zipfile

# Installed files that belong to the installation, not to the wheel.
_INSTALL_ONLY = {"RECORD", "INSTALLER", "REQUESTED", "direct_url.json"}


def _record_row(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return [name, f"sha256={digest}", str(len(data))]


def _write(path, files, dist_info):
    """A wheel at `path` of `files` (archive name to bytes), its RECORD last."""
    record = f"{dist_info}/RECORD"
    text = io.StringIO()
    csv.writer(text, lineterminator="\n").writerows([_record_row(n, d) for n, d in files.items()] + [[record, "", ""]])
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files.items():
            wheel.writestr(name, data)
        wheel.writestr(record, text.getvalue())
    return path


def own_wheel(folder, name, version, code, pth=None):
    """A wheel of the distribution `name` holding the package `name` (its
    __init__ is `code`) and, when `pth` is given, `<name>.pth` with that line
    (a line starting with "import" runs at each start of the interpreter)."""
    dist_info = f"{name}-{version}.dist-info"
    files = {f"{name}/__init__.py": code.encode()}
    if pth is not None:
        files[f"{name}.pth"] = (pth + "\n").encode()
    files[f"{dist_info}/METADATA"] = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n".encode()
    files[f"{dist_info}/WHEEL"] = (b"Wheel-Version: 1.0\nGenerator: vorn-bench\nRoot-Is-Purelib: true\n"
                                   b"Tag: py3-none-any\n")
    files[f"{dist_info}/top_level.txt"] = f"{name}\n".encode()
    return _write(os.path.join(folder, f"{name}-{version}-py3-none-any.whl"), files, dist_info)


def repacked_wheel(folder, dist_name):
    """The installed distribution `dist_name` as a wheel again: the files its
    installation recorded below its site directory, compiled caches and the
    installer's own notes left out."""
    dist = importlib.metadata.distribution(dist_name)
    name = re.sub(r"[-_.]+", "_", dist.metadata["Name"])
    version = dist.version
    tags = [line.split(":", 1)[1].strip() for line in (dist.read_text("WHEEL") or "").splitlines()
            if line.startswith("Tag:")]
    files = {}
    dist_info = None
    for f in dist.files or []:
        parts = f.parts
        if parts[0] == ".." or "__pycache__" in parts or f.suffix == ".pyc":
            continue
        if parts[0].endswith(".dist-info"):
            dist_info = parts[0]
            if f.name in _INSTALL_ONLY:
                continue
        files[f.as_posix()] = f.read_binary()
    if dist_info is None or not tags:
        raise RuntimeError(f"{dist_name} is not installed from a wheel: it cannot be repacked")
    return _write(os.path.join(folder, f"{name}-{version}-{tags[0]}.whl"), files, dist_info)


def unpack(wheel, site):
    """Installs `wheel` into the directory `site` (a wheel's layout is a site
    directory's)."""
    with zipfile.ZipFile(wheel) as z:
        z.extractall(site)
