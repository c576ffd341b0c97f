// Collects the worker's log events for the life of the object, and waits for
// the one a test checks: a line another thread logs is waited for itself,
// never for a count or a process end that changes before it is written.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/hang_deadline.hpp"
#include "vorn/wire/log.hpp"

namespace vorn::host::test {

// How long a test waits for a line it expects: only a bound against a hang.
inline constexpr std::chrono::milliseconds kLogWait = test_support::kHangDeadline;

class LogCapture {
public:
    LogCapture() {
        // The sink holds the events, not the capture: an event logged on
        // another thread as the capture ends finds them still there.
        previous_ = wire::set_log_sink([shared = shared_](const wire::LogEvent& e) {
            {
                std::lock_guard lock(shared->mutex);
                shared->events.emplace_back(e.level, std::string(e.message));
            }
            shared->logged.notify_all();
        });
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() { wire::set_log_sink(std::move(previous_)); }

    std::vector<std::string> messages() const {
        std::lock_guard lock(shared_->mutex);
        std::vector<std::string> out;
        for (const auto& e : shared_->events) out.push_back(e.second);
        return out;
    }
    // The messages logged at `level`, in order.
    std::vector<std::string> at(wire::LogLevel level) const {
        std::lock_guard lock(shared_->mutex);
        std::vector<std::string> out;
        for (const auto& e : shared_->events)
            if (e.first == level) out.push_back(e.second);
        return out;
    }
    // Every event as one line, "level: message" ("info: Plan completed successfully").
    std::vector<std::string> lines() const {
        std::lock_guard lock(shared_->mutex);
        std::vector<std::string> out;
        for (const auto& e : shared_->events) out.push_back(line_of(e.first, e.second));
        return out;
    }
    bool has(wire::LogLevel level, const std::string& message) const {
        std::lock_guard lock(shared_->mutex);
        for (const auto& e : shared_->events) {
            if (e.first == level && e.second == message) return true;
        }
        return false;
    }
    // Whether `line` ("level: message") was logged.
    bool has(const std::string& line) const {
        std::lock_guard lock(shared_->mutex);
        for (const auto& e : shared_->events) {
            if (line_of(e.first, e.second) == line) return true;
        }
        return false;
    }
    void clear() {
        std::lock_guard lock(shared_->mutex);
        shared_->events.clear();
    }

    // Waits until a message at `level` that `match` accepts has been logged,
    // or until `limit` has passed; whether one has. One logged before the
    // call counts.
    template <class Match>
        requires std::predicate<const Match&, const std::string&>
    bool wait_for(wire::LogLevel level, const Match& match, std::chrono::milliseconds limit = kLogWait) const {
        return wait_until(limit, [&](wire::LogLevel l, const std::string& m) { return l == level && match(m); });
    }
    // Waits until `message` has been logged at `level` (as above).
    bool wait_for(wire::LogLevel level, const std::string& message, std::chrono::milliseconds limit = kLogWait) const {
        return wait_for(level, [&](const std::string& m) { return m == message; }, limit);
    }
    // Waits until a line ("level: message", as lines() gives them) that
    // `match` accepts has been logged (as above).
    template <class Match>
        requires std::predicate<const Match&, const std::string&>
    bool wait_for_line(const Match& match, std::chrono::milliseconds limit = kLogWait) const {
        return wait_until(limit, [&](wire::LogLevel l, const std::string& m) { return match(line_of(l, m)); });
    }

private:
    template <class Seen>
    bool wait_until(std::chrono::milliseconds limit, const Seen& seen) const {
        std::unique_lock lock(shared_->mutex);
        return shared_->logged.wait_for(lock, limit, [&] {
            for (const auto& e : shared_->events)
                if (seen(e.first, e.second)) return true;
            return false;
        });
    }
    static std::string line_of(wire::LogLevel level, const std::string& message) {
        static const char* const kLevels[] = {"debug", "info", "warn", "error"};
        return std::string(kLevels[static_cast<int>(level)]) + ": " + message;
    }

    struct Shared {
        std::mutex mutex;
        std::condition_variable logged;
        std::vector<std::pair<wire::LogLevel, std::string>> events;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    wire::LogSink previous_;
};

// A sink that throws at every event, for the life of the object: what a
// log call does when the sink fails (Python's logging raising, say).
class ThrowingLog {
public:
    ThrowingLog() {
        previous_ = wire::set_log_sink([this](const wire::LogEvent&) {
            {
                std::lock_guard lock(mutex_);
                ++thrown_;
            }
            throw std::runtime_error("the log sink failed");
        });
    }
    ThrowingLog(const ThrowingLog&) = delete;
    ThrowingLog& operator=(const ThrowingLog&) = delete;
    ~ThrowingLog() { wire::set_log_sink(std::move(previous_)); }

    // How many events it refused.
    int thrown() const {
        std::lock_guard lock(mutex_);
        return thrown_;
    }

private:
    mutable std::mutex mutex_;
    int thrown_ = 0;
    wire::LogSink previous_;
};

}  // namespace vorn::host::test
