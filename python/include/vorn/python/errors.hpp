// Errors across the language boundary. A Python exception travels as a
// py::error_already_set (the exception object itself, raised again unchanged
// when it reaches Python); a VornError reaches Python as RuntimeError with its
// display text, and a Python exception that must become a VornError is named
// by its type and message.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "vorn/core/error.hpp"

namespace vorn::python {

namespace py = pybind11;

// A value, or the Python exception that took its place.
template <typename T>
using PyResult = std::expected<T, py::error_already_set>;

// A fresh exception of the given Python type, ready to return or throw.
py::error_already_set make_py_error(PyObject* type, std::string_view text);
inline py::error_already_set runtime_error(std::string_view text) {
    return make_py_error(PyExc_RuntimeError, text);
}

// RuntimeError carrying the error's display text.
py::error_already_set vorn_err_to_py(const VornError& e);

// "{qualified type name}: {str(exception)}", with "<exception str() failed>"
// when str() itself raises: the text of every error (VornError::Other) made
// from a Python exception. The text is whole (a NUL does not end it) and a
// lone surrogate in it is written as its escape ("\\udcff"), as a worker
// writes a filter's error. Needs the interpreter lock.
std::string describe_py_error(const py::error_already_set& e);

// Raises the error in Python (by throwing for pybind11 to translate).
[[noreturn]] inline void raise(py::error_already_set e) { throw std::move(e); }
[[noreturn]] inline void raise(const VornError& e) { throw vorn_err_to_py(e); }
// The same RuntimeError, raised from `cause` (its __cause__), as `raise ...
// from cause` would. Needs the interpreter lock.
[[noreturn]] void raise_from(const VornError& e, const py::error_already_set& cause);

// The value of a result, or the result's error raised in Python.
template <typename T>
T unwrap(Result<T> r) {
    if (!r) raise(r.error());
    return std::move(*r);
}
inline void unwrap(Status s) {
    if (!s) raise(s.error());
}
template <typename T>
T unwrap(PyResult<T> r) {
    if (!r) raise(std::move(r).error());
    return std::move(*r);
}

}  // namespace vorn::python
