// Graph.node: a Python filter becomes a node, with its configuration hash, its
// pickled bytes, its module's source and the packages that module uses.
#include <string>
#include <vector>

#include "vorn/core/cache_key.hpp"
#include "vorn/python/args.hpp"
#include "vorn/python/errors.hpp"
#include "vorn/python/filter_bridge.hpp"
#include "vorn/python/py_call.hpp"
#include "vorn/python/py_graph.hpp"

namespace vorn::python {

namespace {

// How node() sees the modules a filter's module uses, defined once in a
// namespace of its own. A module is installed when it belongs to the standard
// library or an installed distribution provides it: such a module is sent by
// reference (the worker imports it) and its distribution, pinned to the
// version installed here ("scikit-learn==1.5.2"), is a requirement. Any other
// module, wherever it lies (a project directory, PYTHONPATH, a site-packages
// directory no distribution claims), travels by value, registered with
// cloudpickle so that the pickled filter carries its code. Where a module
// lies says nothing: pandas installed with "pip --target" is installed.
//
// An import name is never sent as a requirement: "sklearn" is not the name of
// scikit-learn on an index, and whoever publishes a package under an import
// name would get it installed. A distribution provides a module when it holds
// the module's file (a project installed in development mode, or a local
// module shadowing an installed name, is not provided by it).
constexpr const char* kModuleCapture = R"PY(
import os
import re
import stat
import sys
import types
import weakref
import importlib.metadata as _md

import cloudpickle as _cp

_STDLIB = frozenset(sys.stdlib_module_names) | frozenset(sys.builtin_module_names)
_cache = {}
_dirs = {}
_METADATA_SUFFIXES = (".dist-info", ".egg-info", ".egg-link")


def _metadata_of(p):
    """What in the search path entry `p` can change which distributions are
    installed: the names of the metadata entries in a directory (an install,
    an upgrade or a removal changes them), the time of anything else (a zip).
    The names are read again only when the directory's time changed, and
    the same object is kept while they stay the same, so that comparing keys
    stays cheap."""
    try:
        st = os.stat(p or ".")
    except OSError:
        return None
    seen = _dirs.get(p)
    if seen is not None and seen[0] == st.st_mtime_ns:
        return seen[1]
    if stat.S_ISDIR(st.st_mode):
        try:
            names = frozenset(n for n in os.listdir(p or ".") if n.endswith(_METADATA_SUFFIXES))
        except OSError:
            names = None
    else:
        names = st.st_mtime_ns
    if seen is not None and seen[1] == names:
        names = seen[1]
    _dirs[p] = (st.st_mtime_ns, names)
    return names


def _fresh():
    # Which distribution provides which import name takes a read of every
    # installed distribution's file list: seconds, not something to pay per
    # node. It is kept until the search path or the metadata in one of its
    # directories changes. A directory's time alone is no sign: a script run
    # from /tmp has /tmp on its path, whose time changes all the while.
    key = tuple((p, _metadata_of(p)) for p in sys.path)
    if _cache.get("key") != key:
        _cache.clear()
        try:
            _cache["providers"] = _md.packages_distributions()
        except Exception:
            _cache["providers"] = None  # unreadable metadata: see _installed
        _cache["files"] = {}
        # What a module's file and a distribution's metadata answered (a
        # millisecond a version, a walk of a file list): asked again at every
        # node of a graph, they change only with what is installed.
        _cache["provided"] = {}
        _cache["versions"] = {}
        _cache["key"] = key


def _is_vorn(dist):
    return re.sub(r"[-_.]+", "-", dist).lower() == "vorn"


def _provides(dist, path):
    """Whether the distribution holds the file: it lies in the directory of
    the distribution's own metadata (where an installer put both), or the
    distribution's file list names it. A distribution without a list is
    taken at its word."""
    entry = _cache["files"].get(dist)
    if entry is None:
        try:
            d = _md.distribution(dist)
            entry = [d, os.path.realpath(d.locate_file("")), False]
        except Exception:
            entry = [None, None, False]
        _cache["files"][dist] = entry
    d, root, listed = entry
    if d is None:
        return False
    try:
        real = os.path.realpath(path)
        if real.startswith(os.path.join(root, "")):
            return True
        if listed is False:
            listed = entry[2] = d.files
        if listed is None:
            return True
        base = os.path.basename(path)
        return any(f.name == base and os.path.realpath(d.locate_file(f)) == real for f in listed)
    except Exception:
        return False


def _top(mod):
    return (getattr(mod, "__name__", "") or "").split(".")[0]


def _providers(mod):
    """The installed distributions that provide a module with a file."""
    f = getattr(mod, "__file__", None)
    top = _top(mod)
    if not f or not top or top in _STDLIB:
        return []
    _fresh()
    memo = _cache["provided"]
    found = memo.get((top, f))
    if found is None:
        providers = _cache["providers"] or {}
        found = memo[(top, f)] = [d for d in providers.get(top, ()) if _provides(d, f)]
    return found


def _version(dist):
    versions = _cache["versions"]
    if dist not in versions:
        try:
            versions[dist] = _md.version(dist)
        except Exception:
            versions[dist] = None
    return versions[dist]


def _installed(mod):
    top = _top(mod)
    if top in _STDLIB or top == "vorn":
        return True
    _fresh()
    if _cache["providers"] is None:
        # Without the map, where the module lies is all there is to go by.
        f = getattr(mod, "__file__", None) or ""
        return "site-packages" in f or "dist-packages" in f
    return bool(_providers(mod))


def _register_transitive(mod, visited=None):
    if visited is None:
        visited = set()
    name = getattr(mod, "__name__", "") or ""
    if not name or name in visited or name == "__main__":
        return
    visited.add(name)
    if getattr(mod, "__file__", None) is None or _installed(mod):
        return
    _cp.register_pickle_by_value(mod)
    for v in list(vars(mod).values()):
        if isinstance(v, types.ModuleType):
            _register_transitive(v, visited)
        elif isinstance(v, type):
            m = sys.modules.get(v.__module__)
            if m is not None and getattr(m, "__name__", "") not in visited:
                _register_transitive(m, visited)


def _requirements(mod):
    used = []
    if mod is not None:
        for v in list(vars(mod).values()):
            if isinstance(v, types.ModuleType):
                used.append(v)
            elif isinstance(v, type):
                m = sys.modules.get(v.__module__)
                if m is not None:
                    used.append(m)
    reqs = set()
    for m in used:
        for dist in _providers(m):
            if _is_vorn(dist):
                continue
            version = _version(dist)
            if version:
                reqs.add(dist + "==" + version)
    return sorted(reqs)


# The source of a class's module (of the class without one), kept per class
# object while the module's file keeps its path, time and size. A class
# defined again (a notebook cell run twice) is a new object with an entry of
# its own; an entry goes with its class.
_sources = weakref.WeakKeyDictionary()


def _file_stamp(mod):
    f = getattr(mod, "__file__", None)
    if not isinstance(f, str):
        return None
    try:
        st = os.stat(f)
    except OSError:
        return None
    return (f, st.st_mtime_ns, st.st_size)


def _source(cls, mod):
    import inspect
    stamp = _file_stamp(mod)
    try:
        held = _sources.get(cls)
    except Exception:  # a class that cannot be a weak key (or hashed) is read each time
        held = None
    if held is not None and held[0] is mod and held[1] == stamp and stamp is not None:
        return held[2]
    try:
        text = inspect.getsource(cls if mod is None else mod)
    except Exception:
        text = ""
    if not isinstance(text, str):
        text = ""
    try:
        _sources[cls] = (mod, stamp, text)
    except Exception:
        pass
    return text


# The code of a module that travels by value keeps its file name, and the
# pickle carries the file's lines: loading it puts them in linecache's cache
# under that name (with no time, so never checked against a file there), so
# that a traceback on a worker names the filter's file and shows the line that
# was sent, not whatever file stands at that path on the worker. cloudpickle
# names such code "<dynamic-code>" instead. The registration is made of
# callables of the standard library alone: any unpickler loads it.
import io
import linecache
import operator

_DYNAMIC_CODE = "<dynamic-code>"
# cloudpickle's reduction of code objects; without it, its own pickling.
_code_reduce = getattr(getattr(_cp, "cloudpickle", None), "_code_reduce", None)


class _LineCache:
    """linecache's cache where the pickle is loaded."""

    def __reduce__(self):
        return getattr, (linecache, "cache")


class _SentLines:
    """Loaded: the file's lines are in that cache (the load gives None)."""

    def __init__(self, filename, lines):
        self.filename = filename
        self.lines = lines

    def __reduce__(self):
        entry = (sum(map(len, self.lines)), None, self.lines, self.filename)
        return operator.setitem, (_LineCache(), self.filename, entry)


class _SentFileName:
    """Loaded: the file name, once its lines were registered."""

    def __init__(self, filename, lines):
        self.filename = filename
        self.sent = _SentLines(filename, lines)

    def __reduce__(self):
        return operator.itemgetter(1), ((self.sent, self.filename),)


def _lines_of(filename):
    try:
        linecache.checkcache(filename)
        lines = list(linecache.getlines(filename))
    except Exception:
        lines = []
    if lines and not lines[-1].endswith("\n"):
        lines[-1] += "\n"
    return lines


class _Pickler(_cp.Pickler):
    def __init__(self, file):
        super().__init__(file)
        # One per file and per pickle, kept alive: the pickle holds the lines
        # once and refers back to them from every other code object.
        self._files = {}

    def reducer_override(self, obj):
        if type(obj) is types.CodeType and _code_reduce is not None:
            reduced = _code_reduce(obj)
            args = list(reduced[1])
            for i, a in enumerate(args):
                if isinstance(a, str) and a == _DYNAMIC_CODE:
                    name = obj.co_filename
                    sent = self._files.get(name)
                    if sent is None:
                        sent = self._files[name] = _SentFileName(name, _lines_of(name))
                    args[i] = sent
                    return reduced[0], tuple(args)
            return reduced
        return super().reducer_override(obj)


def _dumps(obj):
    with io.BytesIO() as f:
        _Pickler(f).dump(obj)
        return f.getvalue()
)PY";

// The namespace kModuleCapture was run in, once for the process's life
// (deliberately never released: it may outlive the interpreter's own
// teardown order), so that its memo of installed distributions is kept.
py::dict capture_namespace() {
    static PyObject* ns = nullptr;
    if (ns == nullptr) {
        py::dict fresh;
        if (PyDict_SetItemString(fresh.ptr(), "__builtins__", PyEval_GetBuiltins()) != 0) throw py::error_already_set();
        PyObject* globals = fresh.ptr();
        py_drop(parked_new_ref([globals] { return PyRun_String(kModuleCapture, Py_file_input, globals, globals); }));
        // Another thread may have run it meanwhile (imports let go of the
        // lock): the first one kept wins.
        if (ns == nullptr) {
            ns = fresh.release().ptr();
        } else {
            py_drop(std::move(fresh));
        }
    }
    return py::reinterpret_borrow<py::dict>(ns);
}

// A function of the capture namespace, called with `args`.
py::object capture_call(const char* function, std::initializer_list<py::handle> args) {
    py::dict ns = capture_namespace();
    PyObject* fn = PyDict_GetItemString(ns.ptr(), function);  // borrowed: the namespace lives for good
    if (fn == nullptr) throw make_py_error(PyExc_RuntimeError, std::string("node capture has no ") + function);
    return py_call(fn, args);
}

std::string utf8_of(py::handle s) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (utf8 == nullptr) throw py::error_already_set();
    return {utf8, static_cast<std::size_t>(size)};
}

// MyFilter -> my_filter, PCA -> p_c_a: an underscore before every uppercase
// character but the first; ASCII letters lowered, other characters kept.
std::string snake_case(py::handle name) {
    PyObject* s = name.ptr();
    if (!PyUnicode_Check(s)) raise_type_error("the filter's class name must be a str");
    Py_ssize_t n = PyUnicode_GetLength(s);
    std::u32string out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_ReadChar(s, i);
        if (i > 0 && Py_UNICODE_ISUPPER(c)) out.push_back(U'_');
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
        out.push_back(c);
    }
    py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
    if (!text) throw py::error_already_set();
    return utf8_of(text);
}

// json.dumps(sort_keys=True) of the filter's public attributes.
std::string config_text(py::handle filter) {
    py::object dict = py_attr(filter, "__dict__");
    if (!PyDict_Check(dict.ptr())) raise_type_error(std::string("'") + Py_TYPE(dict.ptr())->tp_name +
                                                    "' object cannot be converted to 'PyDict'");
    py::dict config;
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(dict)) {
        if (!PyUnicode_Check(key.ptr())) raise_type_error(std::string("'") + Py_TYPE(key.ptr())->tp_name +
                                                          "' object cannot be converted to 'PyString'");
        if (utf8_of(key).starts_with('_')) continue;
        // A str subclass may hash in Python.
        PyObject* c = config.ptr();
        PyObject* k = key.ptr();
        PyObject* v = value.ptr();
        if (call_parking_at_exit([c, k, v] { return PyDict_SetItem(c, k, v); }) != 0) throw py::error_already_set();
    }
    py::object text =
        py_call(py_attr(py_import("json"), "dumps"), {config}, {{"sort_keys", py::handle(Py_True)}});
    return utf8_of(text);
}

std::string captured_source(const py::object& module, py::handle type) {
    try {
        py::object src = capture_call("_source", {type, module});
        if (PyUnicode_Check(src.ptr())) return utf8_of(src);
    } catch (py::error_already_set&) {
    }
    return {};
}

std::vector<std::string> captured_requirements(const py::object& module) {
    try {
        py::object reqs = capture_call("_requirements", {module});
        if (!PyList_Check(reqs.ptr())) return {};
        std::vector<std::string> out;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(reqs.ptr()); ++i) {
            py::handle item = PyList_GET_ITEM(reqs.ptr(), i);
            if (!PyUnicode_Check(item.ptr())) return {};
            out.push_back(utf8_of(item));
        }
        return out;
    } catch (py::error_already_set&) {
        return {};
    }
}

bool trainable_by_class(py::handle type) {
    static PyObject* const kKind = PyUnicode_InternFromString("_kind");
    if (kKind == nullptr) {
        PyErr_Clear();
        return true;
    }
    py::object k = py_optional_attr(type, kKind);
    if (!k) return true;
    PyObject* kind = k.ptr();
    if (!PyUnicode_Check(kind)) return true;
    const char* utf8 = PyUnicode_AsUTF8(kind);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return true;
    }
    return std::string_view(utf8) != "stateless";
}

// The base id when free, else the first free of base_2, base_3, ... Nodes are
// never removed, so every suffix below the one a base last took is still
// taken: the search for that base resumes there instead of at 2.
std::string unique_id(PyGraph& g, const std::string& base) {
    if (g.graph.node(base) == nullptr) return base;
    std::uint64_t& next = g.next_suffix.try_emplace(base, 2).first->second;
    for (;; ++next) {
        std::string candidate = base + "_" + std::to_string(next);
        if (g.graph.node(candidate) == nullptr) {
            ++next;
            return candidate;
        }
    }
}

}  // namespace

std::string graph_node(PyGraph& g, const py::args& args, py::handle target_obj) {
    ExclusiveBorrow borrow(g.borrow);
    std::optional<std::string> target = arg_opt_str(target_obj, "target");

    py::object filter;
    std::string base_id;
    if (args.size() == 1) {
        filter = args[0];
        // The id follows what the object says its class is (a proxy may say
        // another class); the class name kept for the filter is its real type's.
        base_id = snake_case(py_attr(py_attr(filter, "__class__"), "__name__"));
    } else if (args.size() == 2) {
        base_id = arg_str(args[0], "node_id");
        filter = args[1];
    } else {
        raise_value_error("node() takes 1 or 2 positional arguments, got " + std::to_string(args.size()));
    }

    py::handle type = py::type::handle_of(filter);
    CapturedFilter captured;
    captured.class_name = utf8_of(py_attr(type, "__name__"));
    std::string config = config_text(filter);
    captured.config_hash = CacheKey::from_parts({captured.class_name, config}).bytes();

    py::object module = py_call(py_attr(py_import("inspect"), "getmodule"), {type});
    if (!module.is_none()) (void)capture_call("_register_transitive", {module});
    py::object pickled = capture_call("_dumps", {filter});
    if (!PyBytes_Check(pickled.ptr())) raise_type_error("cloudpickle.dumps did not return bytes");
    captured.pickled = std::string(PyBytes_AS_STRING(pickled.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(pickled.ptr())));

    captured.source = captured_source(module, type);
    captured.requirements = captured_requirements(module);
    captured.trainable = trainable_by_class(type);

    std::string id = unique_id(g, base_id);
    captured.node_id = id;
    Node node = Node::filter_with_id(id, id);
    node.target = std::move(target);
    g.graph.add_node(std::move(node));
    g.pickles[id] = PickledFilter{captured.pickled, captured.requirements};
    g.sources[id] = captured.source;
    g.trainable[id] = captured.trainable;
    g.library.register_filter(id, std::make_shared<PyFilterBridge>(std::move(captured), std::move(filter), g.interrupt));
    return id;
}

}  // namespace vorn::python
