#include "vorn/python/errors.hpp"

#include <optional>

#include "vorn/python/py_call.hpp"

namespace vorn::python {

namespace {

// An error's text as a str. A peer's bytes quoted in it (a tag that is not
// UTF-8) are shown as U+FFFD: the error is raised, never a UnicodeDecodeError
// in its place.
py::object error_text(std::string_view text) {
    return py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// A str's whole text as UTF-8, a NUL in it included; a lone surrogate, which
// UTF-8 cannot carry, as its Python escape ("\\udcff"), as the worker's child
// writes an error's text, so that local and remote errors read alike.
// Nothing when it is no str.
std::optional<std::string> utf8_text(PyObject* str) {
    if (str == nullptr || !PyUnicode_Check(str)) return std::nullopt;
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size)) {
        return std::string(utf8, static_cast<std::size_t>(size));
    }
    PyErr_Clear();
    py::object bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(str, "utf-8", "backslashreplace"));
    char* data = nullptr;
    if (!bytes || PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

py::error_already_set make_py_error(PyObject* type, std::string_view text) {
    py::object message = error_text(text);
    if (message) PyErr_SetObject(type, message.ptr());
    return py::error_already_set();
}

py::error_already_set vorn_err_to_py(const VornError& e) {
    return make_py_error(PyExc_RuntimeError, e.message());
}

std::string describe_py_error(const py::error_already_set& e) {
    PyObject* type = e.type().ptr();
    py::object qualname = py::reinterpret_steal<py::object>(
        call_parking_at_exit([type] { return PyObject_GetAttrString(type, "__qualname__"); }));
    if (!qualname) PyErr_Clear();
    std::string text = utf8_text(qualname.ptr()).value_or(reinterpret_cast<PyTypeObject*>(type)->tp_name);
    text += ": ";
    PyObject* value = e.value().ptr();
    py::object str = py::reinterpret_steal<py::object>(call_parking_at_exit([value] { return PyObject_Str(value); }));
    if (!str) PyErr_Clear();
    text += utf8_text(str.ptr()).value_or("<exception str() failed>");
    return text;
}

void raise_from(const VornError& e, const py::error_already_set& cause) {
    // The text as vorn_err_to_py makes it; one it cannot make is raised as there.
    py::object text = error_text(e.message());
    PyObject* t = text.ptr();
    py::object error =
        text ? py::reinterpret_steal<py::object>(
                   call_parking_at_exit([t] { return PyObject_CallOneArg(PyExc_RuntimeError, t); }))
             : py::object();
    if (!error) {
        PyErr_Clear();
        raise(e);
    }
    // Steals its reference; sets __suppress_context__, as `raise ... from` does.
    PyException_SetCause(error.ptr(), cause.value().inc_ref().ptr());
    PyErr_SetObject(PyExc_RuntimeError, error.ptr());
    throw py::error_already_set();
}

}  // namespace vorn::python
