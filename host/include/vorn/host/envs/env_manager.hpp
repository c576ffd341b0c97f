// EnvManager: one Python environment per pipeline id and Python version
// ("env-{id}-py{major.minor}") under a base directory, built with the venv
// module (without pip, which its ensurepip then puts in as a step of its
// own) or conda in a directory aside, given the pipeline's requirements
// with pip, its interpreter checked (for the worker's child, that it imports
// cloudpickle), recorded in "lockfile.json" (with the interpreter's real
// version) and only then renamed into place. The directory aside is locked
// while it is built (BuildLock), the build's commands keep their temporary
// files inside it (kBuildTempDir), and they end with the thread that builds,
// also when the process is killed outright. A build has a time limit as a
// whole (kBuildTimeLimit). The same requirements reuse it, changed ones
// update it in place; a missing, unreadable or other-version lockfile, a
// lost interpreter, or one that cannot run the child, rebuilds it aside and
// swaps it in. A failed build leaves nothing behind. Calls for one
// environment run one at a time, in this process.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/error.hpp"
#include "vorn/core/mutex.hpp"
#include "vorn/host/envs/env_lockfile.hpp"
#include "vorn/host/process.hpp"
#include "vorn/host/requirement_set.hpp"

namespace vorn::host {

// What a new environment gets besides its requirements, so that the worker's
// Python child can run in it. Nothing is ever asked of an index by a bare
// name that anyone could publish: the pickler is pinned to the version the
// worker itself runs, and this system's own package comes only from a wheel
// file the worker was given.
struct ChildSupport {
    std::optional<std::string> cloudpickle_version;  // installed as "cloudpickle==<version>"
    std::optional<std::filesystem::path> vorn_wheel;  // installed with --no-deps
    // The child's faster line codec, installed as "orjson==<version>"; an
    // environment without it works (the child falls back to json).
    std::optional<std::string> orjson_version;
    // The environments run the worker's Python child, which cannot start
    // without cloudpickle: one whose interpreter cannot import it, whatever
    // was or was not installed, is no environment (a build fails so, and a
    // kept one is built again). A job's program needs no such thing.
    bool runs_child = false;
    friend bool operator==(const ChildSupport&, const ChildSupport&) = default;
};

// How long an interpreter asked for a version (its own, or a library's) may
// take: a start and an import, seconds on a loaded machine. One that takes
// longer hangs (a site hook waiting on the network, a stopped file system)
// and is killed.
inline constexpr std::chrono::seconds kInterpreterAnswerLimit{30};

// Asks `python` (the worker's own interpreter) for its cloudpickle and orjson
// versions, each within `limit`; none when it cannot tell (a warning when it
// did not answer in time) or the answer is no plain version text. The
// support of environments that run the child (runs_child).
ChildSupport child_support_of(const std::string& python, std::optional<std::filesystem::path> vorn_wheel = {},
                              std::chrono::milliseconds limit = kInterpreterAnswerLimit);

// The program that builds venvs (the first "python3" on PATH), and the
// Python a conda build asks for.
inline constexpr std::string_view kVenvBuilder = "python3";
inline constexpr std::string_view kCondaPython = "3.11";

// "{major}.{minor}.{micro}" of an interpreter, asked of it in isolated mode
// within kInterpreterAnswerLimit. Errors: "Python {path} cannot run: {}",
// "Python {path} gave no version: {}", "Python {path} did not answer within
// 30 seconds".
Result<std::string> interpreter_version(const std::string& python);

// The error of a venv builder that could not be started, before why.
inline constexpr std::string_view kVenvStartFailed = "Failed to create venv: ";

// What a build command's failure says, after "pip install failed:" (and the
// like), when its error output says that the disk is full.
inline constexpr std::string_view kDiskFull = "the disk is full (no space left on the device)";

// The start of the error of a build whose interpreter cannot import
// cloudpickle, when its environments run the worker's child: "{this}: its
// Python cannot import cloudpickle ({Python's error}); it was built without
// cloudpickle==3.1.1 (pip install failed: killed by signal 9)".
inline constexpr std::string_view kChildCannotRun = "the environment cannot run the worker's Python child";

// The directory, inside what a build writes (the environment built aside,
// or the one updated in place), that its commands are given as TMPDIR, TEMP
// and TMP: pip's and ensurepip's temporary files go with the build, also
// when it is killed, instead of piling up in the worker's own.
inline constexpr std::string_view kBuildTempDir = ".vorn-build-tmp";

// The error of a build given up through its BuildStop.
inline constexpr std::string_view kBuildStopped = "the environment build was given up";

// How long a build may take as a whole: the venv (or conda) and every pip
// run after it, and its interpreter's check. The largest sets seen take
// well under a minute, yet an index that accepts connections and never
// answers held a build for good. Past the limit the running command is
// killed with its group, what was built is removed as after any failed
// build, and the build fails with kBuildTimedOut's text.
inline constexpr std::chrono::minutes kBuildTimeLimit{10};

// The start of the error of a build past its limit; the limit and the
// requirements follow: "{kBuildTimedOut} of 10 minutes and was ended; its
// requirements: numpy==1.26, pandas>=2".
inline constexpr std::string_view kBuildTimedOut = "the environment build ran past its time limit";

// Lets another thread give up a build that nobody waits for any more: the
// command it runs (venv, conda, pip) is killed at once, by the id it was
// started with, and no further command starts. What it built so far is
// removed as after any failed build.
class BuildStop {
public:
    void stop() VORN_EXCLUDES(mutex_);
    bool stopped() const VORN_EXCLUDES(mutex_);

    // For the builder, around each command: false when the build is given
    // up (the command just started is then killed).
    bool started(ChildSignal command) VORN_EXCLUDES(mutex_);
    void ended() VORN_EXCLUDES(mutex_);

private:
    mutable Mutex mutex_;
    bool stopped_ VORN_GUARDED_BY(mutex_) = false;
    std::optional<ChildSignal> running_ VORN_GUARDED_BY(mutex_);
};

// One build under way: its stop and its deadline (src/envs/env_build.hpp).
struct EnvBuild;

class EnvManager {
public:
    // Creates the base directory (mode 0700, see ensure_private_dir); a
    // failure is ignored here and reported by the first ensure_env. Builds
    // are bounded by `build_limit` (tests give a short one).
    EnvManager(std::filesystem::path base_dir, bool use_conda, ChildSupport child_support = {},
               std::chrono::milliseconds build_limit = kBuildTimeLimit);

    const std::filesystem::path& base_dir() const { return base_dir_; }
    bool use_conda() const { return use_conda_; }
    const ChildSupport& child_support() const { return child_support_; }
    std::chrono::milliseconds build_limit() const { return build_limit_; }

    // The environment's interpreter, made ready for the requirements.
    // Errors (VornError::Other) are the texts callers report: "invalid
    // pipeline id: ...", "invalid requirement: {line}", "venv creation failed:
    // {stderr}" (venv's, or ensurepip's after a line break), "pip install
    // failed:\n{stderr}" (with how it ended first when
    // it was killed or said nothing, "pip install failed: killed by signal 9",
    // and kDiskFull first when its output or its disk says so), "Python not
    // found at {path}",
    // "The environment's Python is {}, not {} as its builder's", those of
    // interpreter_version for the builder and the built interpreter, ...
    // With `stop`, a build given up through it fails with kBuildStopped. A
    // build (or an update) that runs past build_limit() fails with a text
    // that starts with kBuildTimedOut.
    Result<std::filesystem::path> ensure_env(std::string_view pipeline_id, const RequirementSet& requirements,
                                             BuildStop* stop = nullptr) const;

    // "bin/python" in the environment directory, or "Python not found at {}".
    static Result<std::filesystem::path> python_path(const std::filesystem::path& env_dir);
    // Writes the lockfile for these requirements, or "Failed to write lockfile: {}".
    static Status write_lockfile(bool use_conda, const std::filesystem::path& lockfile,
                                 const RequirementSet& requirements, const std::string& python_version);

private:
    // The version of the Python new environments get.
    Result<std::string> builder_version() const;
    Result<std::filesystem::path> create_env(const std::filesystem::path& env_dir, std::string_view pipeline_id,
                                             const RequirementSet& requirements, const std::string& python_key,
                                             EnvBuild& build) const;
    Result<std::filesystem::path> update_env(const std::filesystem::path& env_dir, std::string_view pipeline_id,
                                             const RequirementSet& requirements, const EnvLockfile& recorded,
                                             EnvBuild& build) const;
    // Installs what the worker's child needs; what failed to install, each
    // named with why.
    std::vector<std::string> install_child_support(const std::string& pip, EnvBuild& build) const;
    // With runs_child: why the interpreter cannot run the worker's child
    // (Python's error importing cloudpickle), none when it can; an error
    // when the build ended meanwhile or the interpreter did not start.
    Result<std::optional<std::string>> child_cannot_run(const std::filesystem::path& python,
                                                        EnvBuild& build) const;

    std::filesystem::path base_dir_;
    bool use_conda_;
    ChildSupport child_support_;
    std::chrono::milliseconds build_limit_;
};

}  // namespace vorn::host
