// The fast path of to_value for numpy arrays: a plain ndarray (exact type) of
// one or two dimensions whose elements are bools, integers or floats in the
// machine's byte order is read through the buffer protocol, giving exactly
// the tensor that reading it item by item through float() would give.
#pragma once

#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "vorn/core/value.hpp"

namespace vorn::python {

namespace py = pybind11;

// The tensor of such an array; nothing for any other object (which then
// converts by the general rules). Needs the interpreter lock.
std::optional<Value> numpy_array_to_value(PyObject* obj);

// numpy.asarray(obj) for an object that is no ndarray (of any class), list,
// tuple, dict, str, number or bytes, but whose type offers numpy's array
// interface (__array__, __array_interface__ or __array_struct__): a table,
// say, whose own iteration gives its column labels, not its rows. Only an
// array of one or two dimensions is returned; null for any other object or
// array (which then converts by the general rules, as it always has), and
// when numpy has not been imported. When asarray raised, its error is left
// pending. Needs the interpreter lock.
py::object array_interface_rows(PyObject* obj);

// The dtype's name ("complex128") of a numpy complex scalar, or of an array
// (of any class derived from ndarray) whose elements are complex; nothing
// for any other object. Needs the interpreter lock.
std::optional<std::string> numpy_complex_dtype(PyObject* obj);

}  // namespace vorn::python
