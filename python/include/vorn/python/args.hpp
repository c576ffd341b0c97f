// Argument extraction with the exception types callers rely on: TypeError
// naming the argument when its type does not fit, OverflowError when an
// unsigned size is negative or too large. Each throws the Python exception.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

namespace vorn::python {

namespace py = pybind11;

[[noreturn]] void raise_type_error(const std::string& text);
[[noreturn]] void raise_value_error(const std::string& text);
[[noreturn]] void raise_overflow_error(const std::string& text);

// "argument '{name}': expected {expected}, got {type of obj}"
[[noreturn]] void raise_arg_type(py::handle obj, const char* name, const char* expected);

std::string arg_str(py::handle obj, const char* name);
// None gives nothing.
std::optional<std::string> arg_opt_str(py::handle obj, const char* name);
// Exactly bool: an int is refused.
bool arg_bool(py::handle obj, const char* name);
// An int (or an object with __index__) in 0 ..= 2^64 - 1.
std::uint64_t arg_u64(py::handle obj, const char* name);
std::optional<std::uint64_t> arg_opt_u64(py::handle obj, const char* name);
// An unsigned size; on this platform the same range as u64.
inline std::uint64_t arg_size(py::handle obj, const char* name) { return arg_u64(obj, name); }
inline std::optional<std::uint64_t> arg_opt_size(py::handle obj, const char* name) { return arg_opt_u64(obj, name); }
// An unsigned size that is no bool: True or False (TypeError) reads as no
// size a caller meant.
std::uint64_t arg_int_size(py::handle obj, const char* name);
// `v`, when it is at least 1; else ValueError naming the argument, for a
// count of things that must hold at least one (a batch, a stream's chunk).
std::uint64_t require_count(std::uint64_t v, const char* name);
// A count of things that must hold at least one (a batch's size): None gives
// nothing; a bool is refused (TypeError), as is 0 (ValueError): neither
// reads as a size a caller meant.
std::optional<std::uint64_t> arg_opt_count(py::handle obj, const char* name);
// An int in the signed 64-bit range (OverflowError outside it).
std::int64_t arg_i64(py::handle obj, const char* name);
// Whatever float() of the C API takes.
double arg_f64(py::handle obj, const char* name);

}  // namespace vorn::python
