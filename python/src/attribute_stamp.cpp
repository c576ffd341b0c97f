#include "vorn/python/attribute_stamp.hpp"

namespace vorn::python {

#if PY_VERSION_HEX >= 0x030C0000

namespace {

// Counts the changes of every instance dict a stamp watches (the watcher is
// told of additions, changes, deletions, clears and the dict's end). Touched
// with the lock held only.
std::uint64_t g_changes = 0;

int on_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++g_changes;
    return 0;
}

// The interpreter's watcher for our stamps, added on first use; -1 when none
// could be added (an interpreter has only a few).
int watcher() {
    static int id = [] {
        int w = PyDict_AddWatcher(&on_dict_change);
        if (w < 0) PyErr_Clear();
        return w;
    }();
    return id;
}

// The object's instance dict, or null when it has none.
PyObject* instance_dict(PyObject* obj) {
    PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
    if (dict == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    Py_DECREF(dict);  // still held by the object
    return PyDict_CheckExact(dict) ? dict : nullptr;
}

}  // namespace

std::optional<AttributeStamp> AttributeStamp::take(PyObject* obj, std::span<PyObject* const> names) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr) return std::nullopt;
    for (PyObject* name : names) {
        if (name == nullptr) return std::nullopt;
        PyObject* found = _PyType_Lookup(type, name);  // borrowed; sets the type's version
        if (found != nullptr && Py_TYPE(found)->tp_descr_get != nullptr) return std::nullopt;
    }
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return std::nullopt;
    const int w = watcher();
    if (w < 0) return std::nullopt;
    PyObject* dict = instance_dict(obj);
    if (dict == nullptr) return std::nullopt;
    if (PyDict_Watch(w, dict) != 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    AttributeStamp s;
    s.type_ = type;
    s.version_ = type->tp_version_tag;
    s.dict_ = dict;
    s.changes_ = g_changes;
    return s;
}

bool AttributeStamp::holds(PyObject* obj) const {
    PyTypeObject* type = Py_TYPE(obj);
    return type == type_ && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) &&
           type->tp_version_tag == version_ && changes_ == g_changes && instance_dict(obj) == dict_;
}

#else

// Without dict watchers nothing proves an object unchanged.
std::optional<AttributeStamp> AttributeStamp::take(PyObject*, std::span<PyObject* const>) { return std::nullopt; }

bool AttributeStamp::holds(PyObject*) const { return false; }

#endif

}  // namespace vorn::python
