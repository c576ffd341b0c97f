// The log of the worker's Python children: one target for every part of the
// keeper, as the worker's log has always named it.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "vorn/wire/log.hpp"

namespace vorn::host {

inline constexpr std::string_view kChildrenLogTarget = "vornify_worker::python_process";

inline void keeper_log(wire::LogLevel level, const std::string& message) {
    wire::log_event(level, kChildrenLogTarget, message);
}

// What a keeper job's exception says, for the log.
inline std::string exception_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

}  // namespace vorn::host
