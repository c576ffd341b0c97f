/*
 * Runs a build's commands under one shared deadline and an optional stop. The build is asked
 * whether it has ended before each command and again after it, so a stop or a timeout outranks the
 * command's own result, even a success. The stop may come from another thread: one mutex guards
 * both its flag and the handle of the running command.
 */
#include "envs/env_build.hpp"

#include <csignal>
#include <utility>

namespace vorn::host {

// Uses the largest unit that divides the duration evenly: 120000 ms gives "2 minutes", 90000 ms
// "90 seconds". Zero skips the minutes and gives "0 seconds".
std::string duration_text(std::chrono::milliseconds d) {
    using namespace std::chrono;
    auto counted = [](long long n, const char* unit) {
        return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
    };
    if (d.count() > 0 && d % minutes(1) == milliseconds(0)) return counted(duration_cast<minutes>(d).count(), "minute");
    if (d % seconds(1) == milliseconds(0)) return counted(duration_cast<seconds>(d).count(), "second");
    return std::to_string(d.count()) + " ms";
}

EnvBuild::EnvBuild(BuildStop* given_stop, std::chrono::milliseconds limit, const RequirementSet& requirements)
    : stop(given_stop), deadline(Clock::now() + limit), names(requirements.listed()) {
    timed_out_text =
        std::string(kBuildTimedOut) + " of " + duration_text(limit) + " and was ended; its requirements: " + names;
}

std::optional<std::chrono::milliseconds> EnvBuild::left() {
    // Rounded up, so 0.2 ms left still counts as 1 ms and only a deadline reached gives zero or
    // less.
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (rest.count() > 0) return rest;
    timed_out = true;
    return std::nullopt;
}

std::optional<VornError> EnvBuild::ended() const {
    // A stop is reported ahead of a timeout when both hold.
    if (stop != nullptr && stop->stopped()) return VornError::other(std::string(kBuildStopped));
    if (timed_out) return VornError::other(timed_out_text);
    return std::nullopt;
}

Result<CommandOutput> run_build_tool(std::vector<std::string> argv, EnvBuild& build) {
    if (auto ended = build.ended()) return std::unexpected(std::move(*ended));
    const std::optional<std::chrono::milliseconds> left = build.left();
    // left() has just set timed_out, so ended() surely holds an error to dereference.
    if (!left) return std::unexpected(*build.ended());
    SpawnOptions options;
    options.argv = std::move(argv);
    options.new_process_group = true;
    options.group_ends_with_spawner = true;
    if (!build.temp.empty()) {
        // Python's tempfile reads TMPDIR first, then TEMP and TMP: all three,
        // so that none left from the worker's own environment wins.
        for (const char* name : {"TMPDIR", "TEMP", "TMP"}) options.env_add.emplace_back(name, build.temp.native());
    }
    BuildStop* const stop = build.stop;
    CommandStarted started;
    // Killed as it goes when the build was given up meanwhile.
    if (stop != nullptr) started = [stop](ChildSignal command) { return stop->started(std::move(command)); };
    auto out = run_command(std::move(options), *left, started);
    // Drops the handle, so a later stop sends no signal to a command that is over.
    if (stop != nullptr) stop->ended();
    if (out && out->timed_out) build.timed_out = true;
    if (auto ended = build.ended()) return std::unexpected(std::move(*ended));
    return out;
}

void BuildStop::stop() {
    MutexLock lock(mutex_);
    stopped_ = true;
    if (running_) running_->send(SIGKILL);
}

bool BuildStop::stopped() const {
    MutexLock lock(mutex_);
    return stopped_;
}

bool BuildStop::started(ChildSignal command) {
    MutexLock lock(mutex_);
    // A stop that came before this call found no command to kill, so the kill happens here.
    if (stopped_) {
        command.send(SIGKILL);
        return false;
    }
    running_ = std::move(command);
    return true;
}

void BuildStop::ended() {
    MutexLock lock(mutex_);
    running_.reset();
}

}  // namespace vorn::host
