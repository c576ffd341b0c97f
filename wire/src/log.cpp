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

namespace {

std::shared_ptr<const LogMask> current_mask() {
    std::lock_guard lock(sink_mutex());
    return mask_slot();
}

}  // namespace

std::string log_masked(std::string_view text) {
    const std::shared_ptr<const LogMask> mask = current_mask();
    return mask ? mask->hide(text) : std::string(text);
}

MaskedHead log_masked_head(std::string_view text, std::size_t keep) {
    const std::shared_ptr<const LogMask> mask = current_mask();
    const std::size_t reach = mask ? mask->reach : 0;
    auto continues = [](std::string_view s, std::size_t at) {
        return at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
    };
    // The window ends at a character's start: no character is cut in two.
    std::size_t window = keep + reach;
    while (continues(text, window)) ++window;
    auto hide = [&](std::string_view s) { return mask ? mask->hide(s) : std::string(s); };
    if (window >= text.size()) return {hide(text), true};
    MaskedHead head{hide(text.substr(0, window)), false};
    // A secret the window cut starts within its last `reach` bytes, and what
    // follows its start is as the window had it: dropping that many bytes
    // of the masked window drops the secret's part too.
    std::size_t shown = head.text.size() > reach ? head.text.size() - reach : 0;
    while (shown > 0 && continues(head.text, shown)) --shown;
    head.text.resize(shown);
    return head;
}

}  // namespace vorn::wire
