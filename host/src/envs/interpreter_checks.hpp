// What EnvManager asks of interpreters: their version (the builder's, a
// built environment's) and, in interpreter_checks.cpp with EnvManager's
// own members, the versions the worker pins and whether an environment's
// interpreter can run the worker's Python child. Private to EnvManager's files.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "envs/env_build.hpp"
#include "vorn/core/error.hpp"

namespace vorn::host {

// "3.12.1" -> "3.12"; none for anything that is not digits, a dot, digits,
// a dot and digits.
std::optional<std::string> major_minor(std::string_view version);

// The "{major}.{minor}.{micro}" of `python`, asked in isolated mode: within
// `build`'s time when given (the check of a built interpreter), else within
// `limit`. A `python` that cannot be started fails with `start_failure`
// before why.
Result<std::string> version_of(const std::string& python, const std::string& start_failure,
                               EnvBuild* build = nullptr, std::chrono::milliseconds limit = kInterpreterAnswerLimit);

}  // namespace vorn::host
