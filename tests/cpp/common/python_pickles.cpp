/*
 * Runs a Python script that prints Base64 pickles as one JSON object and decodes them into the
 * caller's map, returning a text that says why when the run or the parse fails.
 */
#include "common/hang_deadline.hpp"
#include "common/python_pickles.hpp"

#include <stdlib.h>

#include <chrono>
#include <cstdlib>

#include "vorn/host/process.hpp"
#include "vorn/wire/base64.hpp"
#include "vorn/wire/json_reader.hpp"

namespace vorn::test_support {

std::string pickle_test_filters(const std::filesystem::path& python, const char* script, Pickles& out) {
    // Children run "python3" from PATH: the configured interpreter's directory first.
    const char* old_path = std::getenv("PATH");
    // A python at /opt/py/bin/python3 puts "/opt/py/bin:" in front. The change applies to the
    // whole test process, so children started later inherit it too.
    const std::string path = python.parent_path().string() + ":" + (old_path ? old_path : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);

    host::SpawnOptions options;
    options.argv = {python.string(), "-c", script};
    auto run = host::run_command(options, test_support::kHangDeadline);
    if (!run || !run->status.success()) {
        return "cannot pickle the test filters: " + (run ? run->stderr_text : run.error().message());
    }
    auto doc = wire::parse_json(run->stdout_text);
    if (!doc || !doc->is_object()) return "unreadable pickles: " + run->stdout_text;
    for (const auto& [name, text] : doc->as_object()) {
        auto bytes = wire::base64_decode(text.as_string());
        if (bytes) out[name] = std::move(*bytes);
    }
    return {};
}

}  // namespace vorn::test_support
