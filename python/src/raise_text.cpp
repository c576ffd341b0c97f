/*
 * Raises a Python exception of the given type with the text as its message; invalid UTF-8 is
 * replaced, so it cannot cause a decoding error instead.
 */
#include "vorn/python/raise_text.hpp"

namespace vorn::python {

void raise_text(PyObject* type, std::string_view text) {
    namespace py = pybind11;
    py::object message = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!message) throw py::error_already_set();
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

}  // namespace vorn::python
