// Graph.node: a Python filter becomes a node, with its configuration hash, its
// pickled bytes, its module's source and the packages that module uses.
#include <string>
#include <vector>

#include <pybind11/eval.h>

#include "vorn/core/cache_key.hpp"
#include "vorn/python/args.hpp"
#include "vorn/python/errors.hpp"
#include "vorn/python/filter_bridge.hpp"
#include "vorn/python/py_graph.hpp"

namespace vorn::python {

namespace {

// Registers project-local modules (and the modules of classes they hold) with
// cloudpickle, so the pickled filter carries their code to a place where they
// cannot be imported. Installed packages and the standard library are left out.
constexpr const char* kRegisterModules = R"PY(
import sys
import types
import cloudpickle as _cp


def _register_transitive(mod, visited=None):
    if visited is None:
        visited = set()
    name = getattr(mod, "__name__", "") or ""
    if not name or name in visited or name == "__main__":
        return
    visited.add(name)
    f = getattr(mod, "__file__", None)
    if f is None:
        return
    if "site-packages" in f or "lib/python" in f:
        return
    _cp.register_pickle_by_value(mod)
    for v in list(vars(mod).values()):
        if isinstance(v, types.ModuleType):
            _register_transitive(v, visited)
        elif isinstance(v, type):
            m = sys.modules.get(v.__module__)
            if m is not None and getattr(m, "__name__", "") not in visited:
                _register_transitive(m, visited)


if _vorn_module is not None:
    _register_transitive(_vorn_module)
)PY";

// The installed distributions that provide the top-level packages the module
// uses, each pinned to the version installed here ("scikit-learn==1.5.2"), so
// the worker's environment holds what the client ran. An import name is never
// sent as it is: "sklearn" is not the name of scikit-learn on an index, and
// whoever publishes a package under an import name would get it installed.
// A name that no installed distribution provides, the standard library and
// this system's own package are left out.
constexpr const char* kCollectRequirements = R"PY(
import types
import sys
import re
import importlib.metadata as _md

_names = set()
if _mod is not None:
    for v in list(vars(_mod).values()):
        if isinstance(v, types.ModuleType):
            f = getattr(v, "__file__", "") or ""
            if "site-packages" in f:
                _names.add(v.__name__.split(".")[0])
        elif isinstance(v, type):
            m = sys.modules.get(v.__module__)
            if m is not None:
                f = getattr(m, "__file__", "") or ""
                if "site-packages" in f:
                    _names.add(m.__name__.split(".")[0])
_names -= set(getattr(sys, "stdlib_module_names", ()))
_names.discard("vorn")
_reqs = set()
if _names:
    # Which distribution provides which import name takes a read of every
    # installed distribution's file list: seconds, not something to pay per
    # node. It is kept until a directory of the search path changes (an
    # install or removal changes its time).
    import os
    _key = []
    for _p in sys.path:
        try:
            _key.append((_p, os.stat(_p or ".").st_mtime_ns))
        except OSError:
            pass
    _key = tuple(_key)
    if _cache.get("key") != _key:
        _cache["providers"] = _md.packages_distributions()
        _cache["key"] = _key
    _providers = _cache["providers"]
    for _name in _names:
        for _dist in _providers.get(_name, ()):
            if re.sub(r"[-_.]+", "-", _dist).lower() == "vorn":
                continue
            try:
                _version = _md.version(_dist)
            except Exception:
                continue
            if _version:
                _reqs.add(_dist + "==" + _version)
_reqs = sorted(_reqs)
)PY";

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
    py::object dict = py::getattr(filter, "__dict__");
    if (!PyDict_Check(dict.ptr())) raise_type_error(std::string("'") + Py_TYPE(dict.ptr())->tp_name +
                                                    "' object cannot be converted to 'PyDict'");
    py::dict config;
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(dict)) {
        if (!PyUnicode_Check(key.ptr())) raise_type_error(std::string("'") + Py_TYPE(key.ptr())->tp_name +
                                                          "' object cannot be converted to 'PyString'");
        if (utf8_of(key).starts_with('_')) continue;
        config[key] = value;
    }
    py::object text = py::module_::import("json").attr("dumps")(config, py::arg("sort_keys") = true);
    return utf8_of(text);
}

std::string captured_source(const py::object& inspect, const py::object& module, py::handle type) {
    try {
        py::object src = inspect.attr("getsource")(module.is_none() ? py::handle(type) : py::handle(module));
        if (PyUnicode_Check(src.ptr())) return utf8_of(src);
    } catch (py::error_already_set&) {
    }
    return {};
}

std::vector<std::string> captured_requirements(const py::object& module) {
    try {
        // The snippet's memo of installed distributions, for the process's
        // life (deliberately never released: it may outlive the interpreter's
        // own teardown order).
        static PyObject* memo = PyDict_New();
        if (memo == nullptr) throw py::error_already_set();
        py::dict ns;
        ns["_mod"] = module;
        ns["_cache"] = py::reinterpret_borrow<py::dict>(memo);
        py::exec(kCollectRequirements, ns, ns);
        py::object reqs = ns["_reqs"];
        if (!PyList_Check(reqs.ptr())) return {};
        std::vector<std::string> out;
        for (py::handle item : reqs) {
            if (!PyUnicode_Check(item.ptr())) return {};
            out.push_back(utf8_of(item));
        }
        return out;
    } catch (py::error_already_set&) {
        return {};
    }
}

bool trainable_by_class(py::handle type) {
    PyObject* kind = PyObject_GetAttrString(type.ptr(), "_kind");
    if (kind == nullptr) {
        PyErr_Clear();
        return true;
    }
    py::object k = py::reinterpret_steal<py::object>(kind);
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
        base_id = snake_case(filter.attr("__class__").attr("__name__"));
    } else if (args.size() == 2) {
        base_id = arg_str(args[0], "node_id");
        filter = args[1];
    } else {
        raise_value_error("node() takes 1 or 2 positional arguments, got " + std::to_string(args.size()));
    }

    py::handle type = py::type::handle_of(filter);
    CapturedFilter captured;
    captured.class_name = utf8_of(type.attr("__name__"));
    std::string config = config_text(filter);
    captured.config_hash = CacheKey::from_parts({captured.class_name, config}).bytes();

    py::object cloudpickle = py::module_::import("cloudpickle");
    py::object inspect = py::module_::import("inspect");
    py::object module = inspect.attr("getmodule")(type);
    {
        py::dict ns;
        ns["_vorn_module"] = module;
        py::exec(kRegisterModules, ns, ns);
    }
    py::object pickled = cloudpickle.attr("dumps")(filter);
    if (!PyBytes_Check(pickled.ptr())) raise_type_error("cloudpickle.dumps did not return bytes");
    captured.pickled = std::string(PyBytes_AS_STRING(pickled.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(pickled.ptr())));

    captured.source = captured_source(inspect, module, type);
    captured.requirements = captured_requirements(module);
    captured.trainable = trainable_by_class(type);

    std::string id = unique_id(g, base_id);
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
