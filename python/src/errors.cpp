#include "vorn/python/errors.hpp"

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
    std::string text;
    PyObject* type = e.type().ptr();
    py::object qualname = py::reinterpret_steal<py::object>(
        call_parking_at_exit([type] { return PyObject_GetAttrString(type, "__qualname__"); }));
    if (qualname && PyUnicode_Check(qualname.ptr())) {
        text = PyUnicode_AsUTF8(qualname.ptr());
    } else {
        PyErr_Clear();
        text = reinterpret_cast<PyTypeObject*>(e.type().ptr())->tp_name;
    }
    text += ": ";
    PyObject* value = e.value().ptr();
    py::object str = py::reinterpret_steal<py::object>(call_parking_at_exit([value] { return PyObject_Str(value); }));
    const char* utf8 = str ? PyUnicode_AsUTF8(str.ptr()) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        text += "<exception str() failed>";
    } else {
        text += utf8;
    }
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
