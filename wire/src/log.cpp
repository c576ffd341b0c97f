#include "vorn/wire/log.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace vorn::wire {

namespace {

std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<const LogSink>& sink_slot() {
    static std::shared_ptr<const LogSink> sink;
    return sink;
}

std::shared_ptr<const LogMask>& mask_slot() {
    static std::shared_ptr<const LogMask> mask;
    return mask;
}

}  // namespace

LogSink set_log_sink(LogSink sink) {
    std::shared_ptr<const LogSink> next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(sink_mutex());
    std::shared_ptr<const LogSink> prev = std::exchange(sink_slot(), std::move(next));
    return prev ? *prev : LogSink{};
}

void log_event(LogLevel level, std::string_view target, std::string_view message) noexcept {
    std::shared_ptr<const LogSink> sink;
    {
        std::lock_guard lock(sink_mutex());
        sink = sink_slot();
    }
    // Called outside the lock, so a sink may log or swap sinks itself. A sink
    // that throws loses its event, never its caller's work: callers log from
    // destructors and from their last guards, where an exception ends the
    // process.
    if (!sink) return;
    try {
        (*sink)(LogEvent{level, target, message});
    } catch (...) {
        // The event is lost.
    }
}

LogMask set_log_mask(LogMask mask) {
    std::shared_ptr<const LogMask> next = mask ? std::make_shared<const LogMask>(std::move(mask)) : nullptr;
    std::lock_guard lock(sink_mutex());
    std::shared_ptr<const LogMask> prev = std::exchange(mask_slot(), std::move(next));
    return prev ? *prev : LogMask{};
}

std::string log_masked(std::string_view text) {
    std::shared_ptr<const LogMask> mask;
    {
        std::lock_guard lock(sink_mutex());
        mask = mask_slot();
    }
    return mask ? (*mask)(text) : std::string(text);
}

}  // namespace vorn::wire
