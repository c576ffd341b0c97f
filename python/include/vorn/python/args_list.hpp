// Argument extraction of a list of texts: any sequence whose items are all
// str, but not a str itself (a text is not taken as its characters). Raises
// the binding layer's TypeError naming the argument.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace vorn::python {

std::vector<std::string> arg_str_list(pybind11::handle obj, const char* name);
// None gives nothing.
std::optional<std::vector<std::string>> arg_opt_str_list(pybind11::handle obj, const char* name);

}  // namespace vorn::python
