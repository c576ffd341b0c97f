// Collects the worker's log events for the life of the object.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vorn/wire/log.hpp"

namespace vorn::host::test {

class LogCapture {
public:
    LogCapture() {
        previous_ = wire::set_log_sink([this](const wire::LogEvent& e) {
            std::lock_guard lock(mutex_);
            events_.emplace_back(e.level, std::string(e.message));
        });
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() { wire::set_log_sink(std::move(previous_)); }

    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : events_) out.push_back(e.second);
        return out;
    }
    // The messages logged at `level`, in order.
    std::vector<std::string> at(wire::LogLevel level) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : events_)
            if (e.first == level) out.push_back(e.second);
        return out;
    }
    bool has(wire::LogLevel level, const std::string& message) const {
        std::lock_guard lock(mutex_);
        for (const auto& e : events_) {
            if (e.first == level && e.second == message) return true;
        }
        return false;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<wire::LogLevel, std::string>> events_;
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
