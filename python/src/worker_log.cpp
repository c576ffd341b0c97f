#include "vorn/python/worker_log.hpp"

#include <cstdio>
#include <utility>

#include "vorn/client/redact.hpp"
#include "vorn/python/gil.hpp"
#include "vorn/python/py_call.hpp"

namespace vorn::python {

namespace {

int python_level(wire::LogLevel level) {
    switch (level) {
        case wire::LogLevel::Debug: return 10;
        case wire::LogLevel::Info: return 20;
        case wire::LogLevel::Warn: return kWarningLevel;
        case wire::LogLevel::Error: return 40;
    }
    return 40;
}

// Events come from the server's own threads as well as from Python threads
// (the lock is re-entered there). Once the interpreter is exiting nothing
// enters it: a warning or an error still reaches standard error directly.
void to_logging(const wire::LogEvent& event, const std::optional<std::string>& token) {
    const int level = python_level(event.level);
    GilGuard gil;
    if (!gil.ok()) {
        if (level < 30) return;
        const std::string line = log_line(event.message, token) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return;
    }
    log_on_vorn(level, log_line(event.message, token));
}

}  // namespace

void log_on_vorn(int level, const std::string& line) {
    // An error already pending on this thread belongs to its caller.
    py::error_scope pending;
    try {
        py::object logger = py_call(py_attr(py_import("logging"), "getLogger"), {py::str(kLoggerName)});
        const py::int_ number(level);
        py::object enabled = py_call(py_attr(logger, "isEnabledFor"), {number});
        PyObject* e = enabled.ptr();
        const int yes = call_parking_at_exit([e] { return PyObject_IsTrue(e); });
        if (yes < 0) throw py::error_already_set();
        if (yes == 0) return;
        // "%s": a "%" in the text is no format directive.
        (void)py_call(py_attr(logger, "log"), {number, py::str("%s"), py::str(line)});
    } catch (py::error_already_set& e) {
        // A failing handler costs only its record, as logging's own
        // handlers do when they fail.
        const py::str where("vorn log");
        e.restore();
        PyObject* w = where.ptr();
        call_parking_at_exit([w] { PyErr_WriteUnraisable(w); });
    }
}

std::string log_line(std::string_view message, const std::optional<std::string>& token) {
    const std::string masked = client::redact(message, token);
    std::string out;
    std::size_t start = 0;
    while (start <= masked.size()) {
        std::size_t end = masked.find('\n', start);
        if (end == std::string::npos) end = masked.size();
        std::string_view line(masked.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) {
            if (!out.empty()) out += " | ";
            out += line;
        }
        start = end + 1;
    }
    return out;
}

PythonLogging::PythonLogging(std::optional<std::string> token)
    : previous_mask_(wire::set_log_mask(wire::LogMask{
          [token](std::string_view text) { return client::redact(text, token); }, client::redact_reach(token)})),
      previous_(wire::set_log_sink(
          [token = std::move(token)](const wire::LogEvent& event) { to_logging(event, token); })) {}

PythonLogging::~PythonLogging() {
    wire::set_log_sink(std::move(previous_));
    wire::set_log_mask(std::move(previous_mask_));
}

}  // namespace vorn::python
