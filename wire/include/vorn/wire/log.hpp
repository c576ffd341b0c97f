// vorn's logging facade: events with a level, a target and a message.
// Nothing is installed by default, so events go nowhere until the host sets a
// sink (tests set one to watch for the events they expect).
#pragma once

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
// its sink; log_text applies it to a peer's text before escaping it, since
// an escaped secret ("\\" for a backslash in it) no longer matches itself.
using LogMask = std::function<std::string(std::string_view)>;

// Replaces the mask (an empty function removes it); returns the previous one.
LogMask set_log_mask(LogMask mask);
// `text` with the installed mask applied; as it is without one. A text that
// is cut or otherwise rewritten before its log line goes through this first.
std::string log_masked(std::string_view text);

}  // namespace vorn::wire
