// Runs one blocking job on a new thread and waits for it: the HTTP transfers
// never run on a thread that drives an I/O loop. A thread that cannot start,
// or a job that throws, is an error instead of the end of the process.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "vorn/core/error.hpp"

namespace vorn::client::detail {

template <class T, class Job>
Result<T> run_joined(Job job, std::string_view panic_text) {
    std::optional<Result<T>> outcome;
    try {
        std::thread worker([&outcome, job = std::move(job)]() mutable {
            try {
                outcome.emplace(job());
            } catch (...) {
                // Reported as the thread's abnormal end below.
            }
        });
        worker.join();
    } catch (const std::system_error& e) {
        return std::unexpected(VornError::other(std::string(panic_text) + ": cannot start a thread: " + e.what()));
    }
    if (!outcome) return std::unexpected(VornError::other(std::string(panic_text)));
    return std::move(*outcome);
}

}  // namespace vorn::client::detail
