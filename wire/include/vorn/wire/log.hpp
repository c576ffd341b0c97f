// vorn's logging facade: events with a level, a target and a message.
// Nothing is installed by default, so events go nowhere until the host sets a
// sink (tests set one to watch for the events they expect).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vorn::wire {

enum class LogLevel : std::uint8_t { Debug, Info, Warn, Error };

struct LogEvent {
    LogLevel level;
    std::string_view target;
    std::string_view message;
};

using LogSink = std::function<void(const LogEvent&)>;

// Replaces the sink (an empty function removes it); returns the previous one.
LogSink set_log_sink(LogSink sink);
// Sends one event to the sink, if any. Safe from any thread; what the sink
// throws is swallowed (the event is lost).
void log_event(LogLevel level, std::string_view target, std::string_view message) noexcept;

// What hides secrets in a text bound for the log. The host installs one with
// its sink; an excerpt (debug_text.hpp) applies it to a peer's text before
// cutting and escaping it, since an escaped secret ("\\" for a backslash in
// it) no longer matches itself, and a cut one no longer matches at all.
struct LogMask {
    std::function<std::string(std::string_view)> hide;
    // The most bytes one secret takes in any spelling `hide` finds: a text
    // is masked that much beyond what its excerpt keeps, so a secret that
    // stands across the cut is hidden whole.
    std::size_t reach = 0;

    explicit operator bool() const { return static_cast<bool>(hide); }
};

// Replaces the mask (one without `hide` removes it); returns the previous one.
LogMask set_log_mask(LogMask mask);
// `text` with the installed mask applied; as it is without one. A text that
// is cut or otherwise rewritten before its log line goes through this first.
std::string log_masked(std::string_view text);

// What an excerpt of at most `keep` bytes may show of `text`, masked: the
// whole text when it is no longer than `keep` and the mask's reach together
// (`whole`); else that much of its start, masked, less the last `reach`
// bytes, where a secret the window cuts could stand. Time and memory are
// those of `keep`, not of the text.
struct MaskedHead {
    std::string text;
    bool whole = true;
};
MaskedHead log_masked_head(std::string_view text, std::size_t keep);

}  // namespace vorn::wire
