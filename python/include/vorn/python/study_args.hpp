// The Study constructor's arguments read into the parts of a core study: the
// search space from a list of dimension dicts, the strategy from its name,
// and the objectives from (name, direction) pairs. A Python value of the
// wrong type raises the binding layer's TypeError or OverflowError; a dict
// that lacks a key, or a name the class does not know, is an error result
// (raised as RuntimeError by the caller).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include "vorn/core/error.hpp"
#include "vorn/core/search.hpp"
#include "vorn/core/strategy.hpp"
#include "vorn/core/study.hpp"

namespace vorn::python {

Result<SearchSpace> search_space_from_py(pybind11::handle dimensions);

Result<SearchStrategy> strategy_from_name(std::string_view strategy, std::uint64_t n_trials,
                                          std::optional<std::uint64_t> seed);

// A direction other than exactly "minimize" maximizes (callers rely on it);
// each such objective's "name" and direction text is added to `unusual`, so
// that a typo ("min", "Minimize") can be told to the user.
std::vector<Objective> objectives_from_py(pybind11::handle objectives,
                                          std::vector<std::pair<std::string, std::string>>& unusual);

// One categorical choice: str, bool, 64-bit integer, float (non-finite as
// null), else the str() of the object.
wire::Json choice_to_json(pybind11::handle choice);

}  // namespace vorn::python
