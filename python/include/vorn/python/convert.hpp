// The two value conversions between Python objects and Values. Both need the
// interpreter lock.
//
// to_value, first rule that applies: an object that is no list or tuple but
// offers numpy's array interface is what numpy.asarray gives, when that has
// one or two dimensions (its rows, never what its iteration gives: a
// DataFrame's gives its column labels); a refusal of it names its type,
// after kRefusalText. Then: a non-str sequence of non-str sequences
// of numbers is a 2-D tensor (rows of unequal length are refused, so a tensor's
// value count always equals the product of its shape); a non-str sequence of
// numbers a 1-D tensor; a dict goes through json.dumps into a JSON value; a
// str holding one JSON document a JSON value; anything else is refused with
// RuntimeError kRefusalText. A number is whatever float() of the C API takes,
// except a complex number (numpy's would give its real part): met where a
// number is read, it is refused with TypeError complex_refusal(its dtype).
// A dict holding NaN or an infinity is refused with RuntimeError, naming the
// first such value and where it is (strict JSON has no form for it).
//
// from_value: a tensor of shape [rows, cols] becomes a list of row lists, any
// other tensor a flat list of floats; JSON becomes what json.loads makes of
// its compact text; bytes become bytes and the empty value None.
#pragma once

#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "vorn/core/value.hpp"
#include "vorn/python/errors.hpp"

namespace vorn::python {

inline constexpr std::string_view kRefusalText =
    "Cannot convert Python object to Value. Expected list, 2D list, dict, or JSON string.";

// The start of the refusal of a dict holding NaN or an infinity; the rest
// says where: "the value at ['x'][0] is NaN".
inline constexpr std::string_view kNonFiniteInDict = "NaN and Infinity have no JSON form: ";

// "complex numbers have no Value form (dtype complex128): take ...".
std::string complex_refusal(std::string_view dtype);

PyResult<Value> to_value(py::handle obj);
// The same; `plain_lists` tells whether the object was exactly what
// from_value makes of the tensor it gave: lists (of row lists) of exact floats
// only, none empty, so that nothing ran while they were read.
PyResult<Value> to_value(py::handle obj, bool& plain_lists);
PyResult<py::object> from_value(const Value& v);

// A JSON document as the Python object json.loads would give for its text.
py::object json_to_py(const wire::Json& doc);

}  // namespace vorn::python
