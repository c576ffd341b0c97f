/*
 * Wraps the C API calls that may run Python code of any kind, so that they are made through the
 * parking helpers and not directly. The lambdas hold raw pointers and own nothing, so the caller
 * must keep the objects alive until the call returns.
 */
#include "vorn/python/py_call.hpp"

#include <cstddef>
#include <vector>

namespace vorn::python {

py::object py_import(const char* module) {
    return parked_new_ref([module] { return PyImport_ImportModule(module); });
}

py::object py_attr(py::handle obj, const char* name) {
    PyObject* o = obj.ptr();
    return parked_new_ref([o, name] { return PyObject_GetAttrString(o, name); });
}

py::object py_optional_attr(py::handle obj, PyObject* name) {
    PyObject* o = obj.ptr();
    PyObject* v = nullptr;
    const int found = call_parking_at_exit([o, name, &v] {
#if PY_VERSION_HEX >= 0x030D0000
        return PyObject_GetOptionalAttr(o, name, &v);
#else
        return _PyObject_LookupAttr(o, name, &v);
#endif
    });
    // Zero means absent and a negative result means the lookup raised. Both give a null object
    // with the error cleared, so callers cannot tell them apart.
    if (found <= 0) {
        PyErr_Clear();
        return {};
    }
    return py::reinterpret_steal<py::object>(v);
}

py::object py_str(py::handle obj) {
    PyObject* o = obj.ptr();
    return parked_new_ref([o] { return PyObject_Str(o); });
}

py::object py_repr(py::handle obj) {
    PyObject* o = obj.ptr();
    return parked_new_ref([o] { return PyObject_Repr(o); });
}

py::object py_call(py::handle callable, std::initializer_list<py::handle> args,
                   std::initializer_list<Keyword> keywords) {
    // Slot 0 is free for the callee to borrow (PY_VECTORCALL_ARGUMENTS_OFFSET);
    // keyword values follow the positional arguments.
    std::vector<PyObject*> argv;
    argv.reserve(1 + args.size() + keywords.size());
    argv.push_back(nullptr);
    for (py::handle a : args) argv.push_back(a.ptr());
    py::object kwnames;
    if (keywords.size() != 0) {
        kwnames = py::reinterpret_steal<py::object>(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
        if (!kwnames) throw py::error_already_set();
        Py_ssize_t i = 0;
        for (const Keyword& k : keywords) {
            PyObject* name = PyUnicode_InternFromString(k.name);
            if (name == nullptr) throw py::error_already_set();
            // The tuple takes over the reference to the name, so it is not released here. The
            // values in argv are only borrowed.
            PyTuple_SET_ITEM(kwnames.ptr(), i++, name);
            argv.push_back(k.value.ptr());
        }
    }
    PyObject* fn = callable.ptr();
    PyObject* const* start = argv.data() + 1;
    // With two positional arguments and one keyword, argv is {null, a, b, k}: start points at a,
    // the count is 2, and names says that k follows.
    const std::size_t nargs = args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET;
    PyObject* names = kwnames.ptr();
    return parked_new_ref([fn, start, nargs, names] { return PyObject_Vectorcall(fn, start, nargs, names); });
}

void py_drop(py::object obj) {
    // Ownership is given up first, so that the decrement, which may run a finalizer, happens
    // inside the parked call and not in a destructor.
    PyObject* o = obj.release().ptr();
    if (o == nullptr) return;
    call_parking_at_exit([o] { Py_DECREF(o); });
}

}  // namespace vorn::python
