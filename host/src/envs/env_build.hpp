// EnvBuild: one environment build under way (its stop, its deadline, where
// it writes) and how each of its commands runs: in a process group that ends
// with the build, within what is left of the build's time, its temporary
// files kept inside the build. Private to EnvManager's files.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorn/core/error.hpp"
#include "vorn/host/envs/env_manager.hpp"
#include "vorn/host/process.hpp"
#include "vorn/host/requirement_set.hpp"

namespace vorn::host {

// Where EnvManager's files log.
inline constexpr std::string_view kEnvLogTarget = "vornify_worker::env_manager";

// "10 minutes", "1 minute", "2 seconds", "1500 ms".
std::string duration_text(std::chrono::milliseconds d);

struct EnvBuild {
    using Clock = std::chrono::steady_clock;

    EnvBuild(BuildStop* given_stop, std::chrono::milliseconds limit, const RequirementSet& requirements);

    // The time left for the build's next command; none once the deadline
    // has passed, which ends the build.
    std::optional<std::chrono::milliseconds> left();
    // Why the build ends whatever its last command did: given up, or past
    // its limit.
    std::optional<VornError> ended() const;

    BuildStop* stop;  // none when nobody gives the build up
    Clock::time_point deadline;
    std::string names;  // its requirements, for its texts
    // Where it writes (the directory built aside, or the environment updated
    // in place): a command that fails while its disk is full is said to.
    std::filesystem::path dir;
    // Where its commands keep their temporary files (BuildTemp); none
    // before it is made.
    std::filesystem::path temp;
    std::string timed_out_text;
    bool timed_out = false;
};

// Runs one of a build's commands (venv, ensurepip, conda, pip). It leads a
// process group, so that what it started (ensurepip's pip, pip's build
// helpers) ends with it instead of writing on into a build being removed,
// and that group ends with the thread that runs the build, also when the
// worker is killed outright (pip once outlived a killed worker by seconds,
// writing into a build nobody would finish). A process it left holding its
// streams is not waited for (run_command). It has what is left of the
// build's time: past it, it is killed, and its group with it when it is
// reaped. Under a stop, the stop may kill it meanwhile. When the build ends
// so, the error is the build's (EnvBuild::ended). Its temporary files (pip's
// unpacked downloads and build trees, ensurepip's wheels) go into the
// build's own temporary directory: a pip killed halfway once left tens of
// megabytes a build in the worker's TMPDIR, where nothing would ever remove
// them.
Result<CommandOutput> run_build_tool(std::vector<std::string> argv, EnvBuild& build);

}  // namespace vorn::host
