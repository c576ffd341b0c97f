/*
 * Runs one Python pipeline job from start to end and returns its account as serialized messages:
 * progress for each phase reached, then a single result. The environment is settled first, then
 * the job's files go into a directory of its own, the entry point runs there, and what it printed
 * becomes the metrics and the output. One JobRun gathers the messages on the way; finishing or
 * failing hands them over, so that comes last. A lock on the directory's path is held until the
 * return, so two runs of one job id in this process cannot wipe each other's files.
 */
#include "vorn/host/python_job_runner.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "command_text.hpp"
#include "text.hpp"
#include "vorn/host/confined_files.hpp"
#include "vorn/host/keyed_locks.hpp"
#include "vorn/host/private_dir.hpp"
#include "vorn/host/process.hpp"
#include "vorn/protocol/worker_to_coordinator.hpp"
#include "vorn/store/file_io.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/log.hpp"
#include "vorn/wire/utf8.hpp"
#include "vorn/wire/debug_text.hpp"

namespace vorn::host {

namespace {

constexpr std::string_view kLogTarget = "vornify_worker::server";
constexpr std::uint32_t kPhases = 4;
constexpr std::size_t kLoggedStderrChars = 200;
constexpr std::string_view kNulInArgument = "nul byte found in provided data";

using Clock = std::chrono::steady_clock;

// Every job directory of this process, by path (see the header).
KeyedLocks& job_directory_locks() {
    static KeyedLocks locks;
    return locks;
}

std::uint64_t millis_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The first `n` characters (code points) of UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < n; ++count) {
        // A character is its first byte and the continuation bytes (10xxxxxx) behind it: for "aéb"
        // and n = 2, i goes 0, 1, 3, so the cut falls after the whole é.
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return s.substr(0, i);
}

class JobRun {
public:
    JobRun(const PythonPipelineJob& job, std::string worker_id, Clock::time_point start)
        : job_(job), worker_id_(std::move(worker_id)), start_(start) {}

    void progress(std::uint32_t step, std::string_view phase) {
        WorkerToCoordinator::JobProgress p{worker_id_, job_.job_id, std::string(phase), step, kPhases,
                                           wire::Json(wire::JsonObject{})};
        messages_.push_back(WorkerToCoordinator{std::move(p)}.serialize());
    }

    std::vector<std::string> finish(bool success, wire::Json metrics, std::string output, std::uint64_t duration_ms) {
        WorkerToCoordinator::JobResult r{worker_id_, job_.job_id, success, std::move(metrics), std::move(output),
                                         duration_ms};
        messages_.push_back(WorkerToCoordinator{std::move(r)}.serialize());
        // Moves the list out, so nothing may be added or finished on this run afterwards.
        return std::move(messages_);
    }

    std::vector<std::string> fail(std::string output) {
        return finish(false, wire::Json(wire::JsonObject{}), std::move(output), millis_since(start_));
    }

private:
    // A reference, not a copy: the job must outlive the run.
    const PythonPipelineJob& job_;
    std::string worker_id_;
    Clock::time_point start_;
    std::vector<std::string> messages_;
};

// Makes the job's directory afresh beneath the work root; the error is the
// cause's text.
Status make_job_dir(const std::filesystem::path& work_root, const std::string& job_id,
                    const std::filesystem::path& job_dir) {
    // The id becomes one path component. With "a/../../b" the path would leave the work root, and
    // a NUL would cut it short in mkdir, so this comes before anything is removed or made.
    if (job_id.find('/') != std::string::npos || job_id.find('\0') != std::string::npos) {
        return std::unexpected(VornError::other("invalid job id: it must not contain '/' or a NUL byte"));
    }
    VORN_CHECK(ensure_private_dir(work_root));
    // A directory left by a job that never finished (the worker died) must
    // not hand its files, or links it made, to this one.
    std::error_code ignored;
    // A failed removal needs no report of its own: whatever is left at this path makes the mkdir
    // below fail.
    std::filesystem::remove_all(job_dir, ignored);
    if (::mkdir(job_dir.c_str(), 0777) != 0) return std::unexpected(VornError::other(store::os_error_text(errno)));
    return {};
}

}  // namespace

wire::Json job_metrics(std::string_view stdout_text) {
    const std::vector<std::string_view> lines = text::lines(stdout_text);
    // Searched from the end, so the last line that parses wins: after {"loss":1} and then "done",
    // the latter is passed over and the object is returned. Without such a line the metrics are an
    // empty object.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (auto doc = wire::parse_json(*it)) return std::move(*doc);
    }
    return wire::Json(wire::JsonObject{});
}

std::vector<std::string> execute_python_job_with_progress(const JobSite& site, const PythonPipelineJob& job) {
    const Clock::time_point start = Clock::now();
    JobRun run(job, site.worker_id ? site.worker_id() : std::string(), start);

    const std::filesystem::path job_dir = site.work_root / ("job-" + job.job_id);
    // The path is normalized so that two spellings of it give the same key. Taken before the
    // directory is touched and kept past its removal.
    KeyedLocks::Guard same_id = job_directory_locks().lock(job_dir.lexically_normal().native());

    run.progress(1, "environment");
    auto python = site.env_manager.ensure_env(job.pipeline_id, RequirementSet::parse(job.requirements));
    if (!python) {
        const std::string cause = python.error().message();
        wire::log_event(wire::LogLevel::Error, kLogTarget,
                          "Failed to create env for pipeline " + wire::log_text(job.pipeline_id) + ": " + wire::log_text(cause));
        return run.fail("Environment setup failed: " + cause);
    }

    run.progress(2, "write_files");
    if (auto made = make_job_dir(site.work_root, job.job_id, job_dir); !made) {
        return run.fail("Failed to create work dir: " + made.error().message());
    }
    for (const PipelineFile& file : job.files) {
        if (auto written = write_confined_file(job_dir, file.path, file.content); !written) {
            // A file that cannot be written is only logged; the others are still written and the
            // job goes on to run.
            wire::log_event(wire::LogLevel::Error, kLogTarget,
                              "Failed to write " + wire::log_text(file.path) + ": " + wire::log_text(written.error().message()));
        }
    }

    run.progress(3, "execute");
    const std::string python_text = store::path_text_lossy(*python);
    wire::log_event(wire::LogLevel::Info, kLogTarget,
                      "Executing job " + wire::log_text(job.job_id) + " with python: " + wire::log_text(python_text));
    // Starts out as the refusal, so an entry point holding a NUL takes the same way as a failed
    // start: directory removed, last phase told, then the failure.
    Result<CommandOutput> ran = std::unexpected(VornError::other(std::string(kNulInArgument)));
    // An argument is a C string: a NUL would cut the entry point short and
    // run another file than the one named.
    if (job.entry_point.find('\0') == std::string::npos) {
        SpawnOptions options;
        options.argv = {python->native(), job.entry_point};
        options.cwd = job_dir;
        options.env_add = {{"PYTHONPATH", job_dir.native()}};
        ran = run_command(std::move(options));
    }
    // Counted from the call's start, environment setup included, but taken before the cleanup.
    const std::uint64_t duration_ms = millis_since(start);
    std::error_code ignored;
    // Removed before the outcome is looked at, so success and failure both clean up; the output is
    // already in memory.
    std::filesystem::remove_all(job_dir, ignored);

    run.progress(4, "collect_results");
    if (!ran) return run.fail("Failed to execute: " + start_error_text(ran.error()));

    std::string out = wire::utf8_lossy(ran->stdout_text);
    std::string err = wire::utf8_lossy(ran->stderr_text);
    wire::Json metrics = job_metrics(out);
    if (ran->status.success()) return run.finish(true, std::move(metrics), std::move(out), duration_ms);
    // Masked whole and shortened afterwards, since a cut made first could split what the masking
    // looks for.
    wire::log_event(wire::LogLevel::Warn, kLogTarget,
                      "Job " + wire::log_text(job.job_id) + " failed: " +
                          wire::log_text(first_chars(wire::log_masked(ran->stderr_text), kLoggedStderrChars)));
    return run.finish(false, std::move(metrics), "STDERR:\n" + err + "\nSTDOUT:\n" + out, duration_ms);
}

}  // namespace vorn::host
