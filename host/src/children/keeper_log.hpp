// The log of the worker's Python children: one target for every part of the
// keeper, as the worker's log has always named it.
//
// A line that cannot be built or written (Python's logging raising, a
// stand-in sink that throws) is lost, never the caller's: the keeper's
// guards log what a job threw from their catch, where one more exception
// would end the worker.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/wire/log.hpp"

namespace vorn::host {

inline constexpr std::string_view kChildrenLogTarget = "vornify_worker::python_process";

// The facade swallows what the sink throws.
inline void keeper_log(wire::LogLevel level, std::string_view message) noexcept {
    wire::log_event(level, kChildrenLogTarget, message);
}

// Logs the text `text()` builds, for a guard's catch: a failure to build it
// (memory) is swallowed like the sink's.
template <class F>
void keeper_log_guarded(wire::LogLevel level, F&& text) noexcept {
    try {
        keeper_log(level, std::forward<F>(text)());
    } catch (...) {
        // As in keeper_log: the line is lost.
    }
}

// Lines gathered while a lock is held, written when this goes. Declared
// before the lock, it goes after the lock is released, on every way out: the
// sink takes Python's lock, which must never be waited for under ours.
class LogAfterUnlock {
public:
    LogAfterUnlock() = default;
    LogAfterUnlock(const LogAfterUnlock&) = delete;
    LogAfterUnlock& operator=(const LogAfterUnlock&) = delete;
    ~LogAfterUnlock() {
        for (const auto& [level, message] : lines_) keeper_log(level, message);
    }

    void add(wire::LogLevel level, std::string message) { lines_.emplace_back(level, std::move(message)); }

private:
    std::vector<std::pair<wire::LogLevel, std::string>> lines_;
};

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
