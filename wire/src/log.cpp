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

bool continues(std::string_view s, std::size_t at) {
    return at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
}

// A lead byte has at most three continuation bytes: a longer run is stray
// bytes, each a character of its own, so a character boundary is never more
// than three bytes away and no run is read further than that.
constexpr std::size_t kMostContinuationBytes = 3;

// The first character boundary at or after `at`.
std::size_t boundary_after(std::string_view s, std::size_t at) {
    for (std::size_t k = 0; k < kMostContinuationBytes && continues(s, at); ++k) ++at;
    return at;
}

// The last character boundary at or before `at`: the lead of the character
// that `at` continues, or `at` itself when no lead stands close enough
// before it.
std::size_t boundary_before(std::string_view s, std::size_t at) {
    for (std::size_t back = 0; back <= kMostContinuationBytes && back <= at; ++back) {
        if (!continues(s, at - back)) return at - back;
    }
    return at;
}

}  // namespace

std::string log_masked(std::string_view text) {
    const std::shared_ptr<const LogMask> mask = current_mask();
    return mask ? mask->hide(text) : std::string(text);
}

MaskedHead log_masked_head(std::string_view text, std::size_t keep) {
    const std::shared_ptr<const LogMask> mask = current_mask();
    const std::size_t reach = mask ? mask->reach : 0;
    // The window ends at a character's start: no character is cut in two.
    const std::size_t window = boundary_after(text, keep + reach);
    auto hide = [&](std::string_view s) { return mask ? mask->hide(s) : std::string(s); };
    if (window >= text.size()) return {hide(text), true};
    MaskedHead head{hide(text.substr(0, window)), false};
    // A secret the window cut starts within its last `reach` bytes, and what
    // follows its start is as the window had it: dropping that many bytes
    // of the masked window drops the secret's part too.
    head.text.resize(boundary_before(head.text, head.text.size() > reach ? head.text.size() - reach : 0));
    return head;
}

}  // namespace vorn::wire
