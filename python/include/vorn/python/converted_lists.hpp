// Converted lists: Python lists known to be exactly what from_value makes of a
// tensor and referenced by nothing else, kept so that the next filter call
// handed that same tensor takes them instead of converting it again (a
// filter's output feeding the next filter, or an input a branch handed back
// untouched for the next branch over the same value). Lists are kept only
// while a ConversionScope is open and are dropped when the last one closes.
// Everything here needs the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include "vorn/core/value.hpp"

namespace vorn::python {

namespace py = pybind11;

// Whether `obj` is exactly what converting `t` gives: lists (rows of a 2-D
// tensor) of exact floats with the same bits.
bool still_converts_to(PyObject* obj, const Tensor& t);

// Marks a graph call during which converted lists may be kept.
class ConversionScope {
public:
    ConversionScope();
    ~ConversionScope();
    ConversionScope(const ConversionScope&) = delete;
    ConversionScope& operator=(const ConversionScope&) = delete;
};

namespace converted_lists {

// The lists kept for `t` (taken: no one else gets them), or null.
py::object take(const Tensor& t);

// Keeps `lists` for `t` when a scope is open, `t` is flat or 2-D and holds
// numbers, and nothing but
// `lists` itself references the object or any of its rows, so that no one
// else can see it change. They must still convert to `t` exactly, which
// `plain` says is known already (to_value read them into `t` just now).
void offer(const Tensor& t, py::object lists, bool plain = false);

}  // namespace converted_lists

}  // namespace vorn::python
