// Raising an exception whose text quotes outside input whole: a NUL byte
// does not cut the text short, and bytes that are not UTF-8 become U+FFFD
// instead of turning the error into a UnicodeDecodeError.
#pragma once

#include <string_view>

#include <pybind11/pybind11.h>

namespace vorn::python {

[[noreturn]] void raise_text(PyObject* type, std::string_view text);

}  // namespace vorn::python
