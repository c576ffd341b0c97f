// The interpreter a plan or stream runs its filters with: the default one
// unless they name packages, then the environment of those packages, keyed
// by them, built outside the worker's lock (the default one, with the
// reason, when it cannot be).
#include <cctype>
#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "vorn/host/envs/env_manager.hpp"
#include "vorn/host/requirement_set.hpp"
#include "vorn/server/cancel_token.hpp"
#include "vorn/server/log_target.hpp"
#include "vorn/server/worker.hpp"
#include "vorn/store/file_io.hpp"
#include "vorn/wire/debug_text.hpp"
#include "vorn/wire/log.hpp"
#include "worker_state.hpp"

namespace vorn::server {

namespace {

using wire::LogLevel;

void log(LogLevel level, std::string message) { wire::log_event(level, kWorkerLogTarget, message); }

// A build given up: its client has gone (or the worker stops).
constexpr std::string_view kBuildGivenUp = "the environment build was given up: its client has gone";

// At most this much of a failed preparation's text goes with a run's error:
// enough for pip's last lines, not its whole log.
constexpr std::size_t kPreparationExcerptBytes = 400;

// A preparation's error in brief: its first line, which says what failed and
// why (a full disk), and, when an installer's output follows, that output's
// last three lines, cut from their front to what the first line leaves of
// kPreparationExcerptBytes (at a character boundary). Cut from the front
// of the whole, the reason went first and the client read only that a
// command "returned non-zero exit status 1".
std::string preparation_excerpt(std::string_view reason) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start <= reason.size();) {
        std::size_t end = reason.find('\n', start);
        if (end == std::string_view::npos) end = reason.size();
        std::string_view line = reason.substr(start, end - start);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
        start = end + 1;
    }
    if (lines.empty()) return {};
    auto continues = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
    std::string out(lines.front());
    if (out.size() > kPreparationExcerptBytes) {
        std::size_t keep = kPreparationExcerptBytes;
        while (keep > 0 && continues(out[keep])) --keep;
        out.resize(keep);
        return out + "...";
    }
    const std::size_t tail = lines.size() > 4 ? lines.size() - 3 : 1;
    std::string last;
    for (std::size_t i = tail; i < lines.size(); ++i) last.append("\n").append(lines[i]);
    bool skipped = tail > 1;
    const std::size_t room = kPreparationExcerptBytes - out.size();
    if (last.size() > room) {
        std::size_t cut = last.size() - room;
        while (cut < last.size() && continues(last[cut])) ++cut;
        last.erase(0, cut);
        skipped = true;
    }
    if (skipped) out += "\n...";
    return out + last;
}

// An environment that could not be prepared: remembered under `key` for a
// while, and the run uses the default interpreter. Its one warning names the
// requirements and what failed (the build's own texts say which step).
RunPython env_failed(Worker::State& s, const std::string& key, const host::RequirementSet& requirements,
                     const VornError& error) {
    std::string reason = error.message();
    while (!reason.empty() && std::isspace(static_cast<unsigned char>(reason.back()))) reason.pop_back();
    // The warning says "Failed to create venv" itself: a builder that could
    // not be started (its group's watcher missing, say) is not said twice.
    std::string_view told = reason;
    if (told.starts_with(host::kVenvStartFailed)) told.remove_prefix(host::kVenvStartFailed.size());
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(s.env_failures.period()).count();
    log(LogLevel::Warn, "Failed to create venv, falling back to system python: " + wire::log_text(told) +
                            " (requirements: " + wire::log_text(requirements.listed()) +
                            "; plans with these requirements use it for the next " + std::to_string(minutes) +
                            " minutes)");
    s.env_failures.failed(key, reason);
    return {std::string(kDefaultPython), std::move(reason)};
}

// The manager of the runs' environments, made at the first run that needs one.
// The worker's interpreter is asked what to pin without the lock: it may
// take up to its bound (kInterpreterAnswerLimit per question), and no other
// run waits on it meanwhile; two first runs may both ask, and one's answer
// is kept.
const host::EnvManager& env_manager(Worker::State& s) {
    {
        std::lock_guard lock(s.env_manager_mutex);
        if (s.env_manager) return *s.env_manager;
    }
    host::ChildSupport support = host::child_support_of(std::string(kDefaultPython));
    std::lock_guard lock(s.env_manager_mutex);
    if (!s.env_manager) s.env_manager.emplace(s.envs_dir, false, std::move(support), s.env_build_limit);
    return *s.env_manager;
}

// The environment's interpreter when it failed lately (the default one) or
// is ready; nothing when it is still to be built.
std::optional<RunPython> known_python(Worker::State& s, const std::string& key, const std::string& run_id) {
    if (auto reason = s.env_failures.recent(key)) {
        // The failure's warning said why, once; every plan meets it until
        // it is forgotten (thousands of lines an hour at info).
        log(LogLevel::Debug, "Environment for plan " + wire::log_text(run_id) + " failed lately, using the system python: " +
                                    wire::log_text(*reason));
        return RunPython{std::string(kDefaultPython), std::move(*reason)};
    }
    if (auto python = s.env_builds.ready(key)) {
        if (store::path_exists(*python)) return RunPython{std::move(*python), std::nullopt};
        s.env_builds.lost(key);  // removed from under us: built again
    }
    return std::nullopt;
}

// run_python without its log line.
Result<RunPython> python_for(Worker::State& s, const host::RequirementSet& requirements,
                             const std::string& run_id, CancelToken* cancel) {
    if (requirements.empty()) return RunPython{std::string(kDefaultPython), std::nullopt};
    // Keyed by the requirements, not the plan id: every dispatch has a new
    // plan id, and a venv built per dispatch and never reused or removed
    // would fill the disk and cost a venv build per call.
    const std::string key = "reqs-" + requirements.key();
    if (auto known = known_python(s, key, run_id)) return std::move(*known);
    // Waiting for its turn, a run may find the environment built by the run
    // whose turn came first, or its failure remembered.
    std::optional<EnvBuilds::Turn> turn = s.env_builds.wait_turn(key, cancel);
    if (!turn) return std::unexpected(VornError::other(std::string(kBuildGivenUp)));
    if (auto known = known_python(s, key, run_id)) return std::move(*known);
    // Shared with the callback, which a cancel that has already taken it
    // may still run after this build has returned.
    auto stop = std::make_shared<host::BuildStop>();
    const ScopedCancelCallback give_up(cancel, [stop] { stop->stop(); });
    auto built = env_manager(s).ensure_env(key, requirements, stop.get());
    // Not the environment's failure: nothing is remembered of it. Said once
    // the build has returned: its plan was let go of when its client went.
    if (stop->stopped()) {
        log(LogLevel::Info, "Plan " + wire::log_text(run_id) + ": " + std::string(kBuildGivenUp));
        return std::unexpected(VornError::other(std::string(kBuildGivenUp)));
    }
    if (!built) return env_failed(s, key, requirements, built.error());
    s.env_builds.built(key, built->string());
    return RunPython{built->string(), std::nullopt};
}

}  // namespace

host::RequirementSet Worker::requirements_of(const std::vector<SerializedFilter>& filters) {
    std::vector<std::string> entries;
    for (const SerializedFilter& f : filters) entries.insert(entries.end(), f.requirements.begin(), f.requirements.end());
    return host::RequirementSet::of_entries(entries);
}

Result<RunPython> Worker::run_python(const host::RequirementSet& requirements, const std::string& run_id,
                                     CancelToken* cancel) {
    VORN_TRY(RunPython python, python_for(*state_, requirements, run_id, cancel));
    if (!requirements.empty() && !python.fallback_reason) {
        // The path as a debug text: quoted, every character that does not print escaped.
        log(LogLevel::Info, "Using venv for plan " + wire::log_text(run_id) + ": " +
                                wire::debug_string(store::path_text_lossy(std::filesystem::path(python.path))));
    }
    return python;
}

Status Worker::prepare_environment(const host::RequirementSet& requirements, const std::string& run_id,
                                   CancelToken* cancel) {
    VORN_TRY(const RunPython python, python_for(*state_, requirements, run_id, cancel));
    (void)python;
    return {};
}

bool Worker::wait_for_builds(std::chrono::steady_clock::time_point deadline) {
    return state_->env_builds.wait_idle(deadline);
}

std::string Worker::with_fallback_reason(std::string error, const RunPython& python) {
    // The reason has its URL credentials masked; nothing else of the
    // worker's goes in it.
    if (python.fallback_reason) {
        // Named as the worker runs it: "the worker's own Python" would read
        // as the interpreter of the worker itself.
        error += "\nThe plan ran on " + python.path +
                 " (the worker's default interpreter) because its environment could not be prepared: " +
                 preparation_excerpt(*python.fallback_reason);
    }
    return error;
}

}  // namespace vorn::server
