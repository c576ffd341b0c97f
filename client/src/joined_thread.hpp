// Runs one blocking job on a new thread and waits for it: the HTTP transfers
// never run on a thread that drives an I/O loop. A thread that cannot start,
// or a job that throws, is an error instead of the end of the process. While
// it waits, the caller's interrupt check is asked every kJoinPoll; once it
// says true, `abort` is set for the job to notice, and the job is still
// waited for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "vorn/core/error.hpp"

namespace vorn::client::detail {

inline constexpr std::chrono::milliseconds kJoinPoll{100};

template <class T, class Job>
Result<T> run_joined(Job job, std::string_view panic_text, const std::function<bool()>& interrupted = {},
                     std::atomic<bool>* abort = nullptr) {
    std::optional<Result<T>> outcome;
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    try {
        std::thread worker([&, job = std::move(job)]() mutable {
            try {
                outcome.emplace(job());
            } catch (...) {
                // Reported as the thread's abnormal end below.
            }
            std::lock_guard lock(mu);
            finished = true;
            cv.notify_all();
        });
        if (interrupted && abort) {
            std::unique_lock lock(mu);
            while (!cv.wait_for(lock, kJoinPoll, [&] { return finished; })) {
                if (abort->load()) continue;
                lock.unlock();
                if (interrupted()) abort->store(true);
                lock.lock();
            }
        }
        worker.join();
    } catch (const std::system_error& e) {
        return std::unexpected(VornError::other(std::string(panic_text) + ": cannot start a thread: " + e.what()));
    }
    if (!outcome) return std::unexpected(VornError::other(std::string(panic_text)));
    return std::move(*outcome);
}

}  // namespace vorn::client::detail
