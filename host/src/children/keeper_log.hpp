// The log of the worker's Python children: one target for every part of the
// keeper, as the worker's log has always named it.
#pragma once

#include <string>
#include <string_view>

#include "vorn/wire/log.hpp"

namespace vorn::host {

inline constexpr std::string_view kChildrenLogTarget = "vornify_worker::python_process";

inline void keeper_log(wire::LogLevel level, const std::string& message) {
    wire::log_event(level, kChildrenLogTarget, message);
}

}  // namespace vorn::host
