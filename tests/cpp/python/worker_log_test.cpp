#include "vorn/python/worker_log.hpp"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <functional>
#include <string>
#include <vector>

#include "python/embedded_python.hpp"
#include "vorn/wire/debug_text.hpp"
#include "vorn/wire/log.hpp"

namespace vorn::python {

namespace py = pybind11;

namespace {

// The messages of the records the "vorn" logger takes while `log` runs.
std::vector<std::string> vorn_records(const std::function<void()>& log) {
    py::dict scope;
    py::exec(R"(
import logging
class Kept(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.messages = []
    def emit(self, record):
        self.messages.append(record.getMessage())
kept = Kept()
logger = logging.getLogger("vorn")
logger.addHandler(kept)
logger.setLevel(logging.DEBUG)
)",
             scope);
    log();
    py::exec("logger.removeHandler(kept)\nlogger.setLevel(logging.NOTSET)\n", scope);
    std::vector<std::string> out;
    for (py::handle m : scope["kept"].attr("messages")) out.push_back(m.cast<std::string>());
    return out;
}

// A peer's text is escaped for the log; the token in it is masked before
// that, since its escaped form no longer matches it: whatever the token
// holds, it is never written, as given or escaped.
TEST(WorkerLog, ATokenInAPeersTextIsMaskedBeforeItIsEscaped) {
    struct Case {
        const char* name;
        std::string token;
    };
    const Case cases[] = {
        {"a backslash", "sec\\ret-tok-4711"},
        {"a tab", "sec\tret-tok-4711"},
        {"a control byte", "sec\x01ret-tok-4711"},
        {"a byte that is not UTF-8", "sec\xffret-tok-4711"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> records = vorn_records([&] {
            const PythonLogging logging(c.token);
            wire::log_event(wire::LogLevel::Error, "vorn::worker",
                            "Plan failed: " + wire::log_text("bad input near " + c.token + " end"));
        });
        EXPECT_EQ(records, std::vector<std::string>{"Plan failed: bad input near *** end"});
        for (const std::string& r : records) {
            EXPECT_EQ(r.find(c.token), std::string::npos) << r;
            EXPECT_EQ(r.find(wire::log_text(c.token)), std::string::npos) << r;
        }
    }
}

}  // namespace
}  // namespace vorn::python
