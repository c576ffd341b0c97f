// A served worker's log events go to Python's logging, logger "vorn": one
// record per event, its text on one line, any token masked. With logging left
// unconfigured, its last-resort handler writes warnings and errors to standard
// error and drops the rest; a user sets levels and handlers as for any logger.
// The module's own warnings (a study's failed trials) take the same logger.
#pragma once

#include <optional>
#include <string>

#include "vorn/wire/log.hpp"

namespace vorn::python {

inline constexpr const char* kLoggerName = "vorn";
inline constexpr int kWarningLevel = 30;  // logging.WARNING
inline constexpr int kErrorLevel = 40;    // logging.ERROR

// One record of `line` at a logging level on the "vorn" logger. Needs the
// interpreter lock; a failing handler costs only that record.
void log_on_vorn(int level, const std::string& line);

// Installs the sink that hands events to the "vorn" logger, and the mask that
// hides the token in a peer's text before it is escaped, for the object's
// life, then puts the previous ones back.
class PythonLogging {
public:
    explicit PythonLogging(std::optional<std::string> token);
    ~PythonLogging();
    PythonLogging(const PythonLogging&) = delete;
    PythonLogging& operator=(const PythonLogging&) = delete;

private:
    wire::LogMask previous_mask_;
    wire::LogSink previous_;
};

// The event's text as one line: its lines joined by " | ", the token masked.
std::string log_line(std::string_view message, const std::optional<std::string>& token);

}  // namespace vorn::python
