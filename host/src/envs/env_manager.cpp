#include "vorn/host/envs/env_manager.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include "command_text.hpp"
#include "envs/env_build.hpp"
#include "envs/interpreter_checks.hpp"
#include "text.hpp"
#include "vorn/host/envs/build_lock.hpp"
#include "vorn/host/envs/env_lockfile.hpp"
#include "vorn/host/keyed_locks.hpp"
#include "vorn/host/private_dir.hpp"
#include "vorn/host/process.hpp"
#include "vorn/store/file_io.hpp"
#include "vorn/wire/debug_text.hpp"
#include "vorn/wire/log.hpp"

namespace vorn::host {

namespace {

void log_info(const std::string& message) { wire::log_event(wire::LogLevel::Info, kEnvLogTarget, message); }
void log_warn(const std::string& message) { wire::log_event(wire::LogLevel::Warn, kEnvLogTarget, message); }

// Every environment directory of this process, by path: two callers that
// name one pipeline (two jobs, or a job and a manager built elsewhere on the
// same base) must not build it at the same time.
KeyedLocks& environment_locks() {
    static KeyedLocks locks;
    return locks;
}

VornError failure(std::string text) { return VornError::other(std::move(text)); }

std::string path_text(const std::filesystem::path& p) { return store::path_text_lossy(p); }

// Whether a tool's error output says it ran out of disk space: Python's
// OSError names the errno ("[Errno 28]"), C tools print strerror's text.
bool says_disk_full(std::string_view output) {
    return output.find("[Errno " + std::to_string(ENOSPC) + "]") != std::string_view::npos ||
           output.find("No space left on device") != std::string_view::npos;
}

// Less than this free where a build writes is a full disk.
constexpr std::uint64_t kFullDiskMargin = std::uint64_t{1} << 20;

// Whether the file system that holds `dir` is full, of space or of inodes.
// Not every tool says so: venv reports a failed ensurepip as "returned
// non-zero exit status 1", whatever ended it.
bool no_room_at(const std::filesystem::path& dir) {
    struct statvfs fs{};
    if (dir.empty() || ::statvfs(dir.c_str(), &fs) != 0) return false;
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    return free_bytes < kFullDiskMargin || (fs.f_files > 0 && fs.f_favail == 0);
}

// The text of a build command that ended in failure: "{what}:", then how it
// ended when its error output alone would not say (killed by a signal, or
// silent), and that the disk is full when it says so or `build`'s disk is,
// and then its error output after `gap` (a line break for pip, whose output
// is long). "pip install failed:" with nothing after it once said nothing of
// a pip killed by signal 9.
std::string command_failed(std::string_view what, const CommandOutput& out, std::string_view gap,
                           const EnvBuild& build) {
    const std::string said = output_text(out.stderr_text);
    const bool silent = text::trim(said).empty();
    std::string text = std::string(what) + ":";
    std::string how;
    if (out.status.signal || silent) how = exit_status_text(out.status);
    if (says_disk_full(said) || no_room_at(build.dir)) how += (how.empty() ? "" : ", ") + std::string(kDiskFull);
    if (!how.empty()) text += " " + how;
    if (!silent) text += (how.empty() ? std::string(gap) : "\n") + said;
    return text;
}

// The start of the error of a venv that could not be made, pip included.
constexpr std::string_view kVenvFailed = "venv creation failed";

// Puts pip into the venv at `dir` from the wheels its Python ships. venv
// would do it itself, but it keeps ensurepip's output and, when it fails,
// says only that the command "returned non-zero exit status 1": a full disk
// (22 builds of a soak on a small disk) went unsaid once ensurepip had
// removed its files. Run here, its own last lines say why, and a full disk
// is said as pip's is. Isolated, as venv runs it without the worker's
// PYTHONPATH: a pip found there would count as installed.
Status ensure_pip(const std::filesystem::path& dir, EnvBuild& build) {
    auto out = run_build_tool(
        {(dir / "bin" / "python").native(), "-I", "-m", "ensurepip", "--upgrade", "--default-pip"}, build);
    if (auto ended = build.ended()) return std::unexpected(std::move(*ended));
    if (!out) return std::unexpected(failure(std::string(kVenvFailed) + ": " + start_error_text(out.error())));
    if (!out->status.success()) return std::unexpected(failure(command_failed(kVenvFailed, *out, "\n", build)));
    return {};
}

// Runs pip "install" with `args`; the texts of a failure are the caller's to report.
Status pip_install(const std::string& pip, std::vector<std::string> args, EnvBuild& build) {
    std::vector<std::string> argv{pip, "install"};
    for (auto& a : args) argv.push_back(std::move(a));
    argv.emplace_back("-q");
    auto out = run_build_tool(std::move(argv), build);
    if (auto ended = build.ended()) return std::unexpected(std::move(*ended));
    if (!out) return std::unexpected(failure("pip install failed: " + start_error_text(out.error())));
    if (!out->status.success()) {
        return std::unexpected(failure(command_failed("pip install failed", *out, "\n", build)));
    }
    return {};
}

Status check_request(std::string_view pipeline_id, const RequirementSet& requirements) {
    if (pipeline_id.find('/') != std::string_view::npos || pipeline_id.find('\0') != std::string_view::npos) {
        return std::unexpected(failure("invalid pipeline id: it must not contain '/' or a NUL byte"));
    }
    // pip reads a line that starts with "-" in a requirements file as an
    // option (another index, another requirements file, an editable path).
    for (std::string_view line : requirements.lines()) {
        if (line.front() == '-') return std::unexpected(failure("invalid requirement: " + std::string(line)));
    }
    return {};
}

// The start of the names of the directories put aside for one environment:
// "." (no environment's name begins so), the purpose and the environment's
// name, cut so that a unique part still fits in a file name.
std::string aside_stem(const std::filesystem::path& env_dir, std::string_view purpose) {
    constexpr std::size_t kNameBytes = 160;
    std::string name = env_dir.filename().native();
    if (name.size() > kNameBytes) name.resize(kNameBytes);
    return "." + std::string(purpose) + "-" + name + "-";
}

// A name beside the environments for one build (or one old environment).
std::filesystem::path build_dir_for(const std::filesystem::path& env_dir, std::string_view purpose) {
    std::random_device random;
    std::ostringstream unique;
    unique << std::hex << random() << random();
    return env_dir.parent_path() / (aside_stem(env_dir, purpose) + unique.str());
}

// A build or an old environment left aside by a process that ended halfway
// is removed by the next build of the same environment once it is this old;
// no build runs that long, so a younger one may be another process's.
constexpr auto kStaleBuildAge = std::chrono::hours(24);

void remove_stale_builds(const std::filesystem::path& env_dir) {
    namespace fs = std::filesystem;
    const std::string build = aside_stem(env_dir, "build");
    const std::string old = aside_stem(env_dir, "old");
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (const auto& entry : fs::directory_iterator(env_dir.parent_path(), ec)) {
        const std::string entry_name = entry.path().filename().native();
        if (!entry_name.starts_with(build) && !entry_name.starts_with(old)) continue;
        std::error_code time_ec;
        const auto written = fs::symlink_status(entry.path(), time_ec).type() == fs::file_type::directory
                                 ? fs::last_write_time(entry.path(), time_ec)
                                 : now;
        if (time_ec || now - written < kStaleBuildAge) continue;
        fs::remove_all(entry.path(), time_ec);
    }
}

// A build's directory beside the environments, made and locked for it (see
// BuildLock: a starting worker removes what a killed one left); removed
// unless told that it has been put into place, and locked until then.
struct BuildDir {
    BuildDir() = default;
    std::filesystem::path path;
    BuildLock lock;
    bool placed = false;
    BuildDir(const BuildDir&) = delete;
    BuildDir& operator=(const BuildDir&) = delete;
    ~BuildDir() {
        if (placed || !lock.held()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }

    // Makes it under a fresh name beside `env_dir`; a name a sweep took
    // meanwhile is given up for another.
    Status make(const std::filesystem::path& env_dir) {
        constexpr int kAttempts = 3;
        std::optional<VornError> last;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            path = build_dir_for(env_dir, "build");
            auto made = BuildLock::make_dir(path);
            if (made) {
                lock = std::move(*made);
                return {};
            }
            last = made.error();
        }
        return std::unexpected(failure("Failed to make the build directory " + path_text(path) + ": " +
                                       last->message()));
    }
};

// The directory a build's commands keep their temporary files in:
// kBuildTempDir inside what the build writes, so that it goes with the
// build when the build fails (or with the whole directory aside when the
// process is killed). Removed when destroyed, or earlier, once the build is
// complete and about to be kept.
class BuildTemp {
public:
    BuildTemp() = default;
    BuildTemp(const BuildTemp&) = delete;
    BuildTemp& operator=(const BuildTemp&) = delete;
    ~BuildTemp() { remove(); }

    // Makes it inside `within` (what a killed update in place left there
    // goes first) and gives it to `build`'s commands.
    Status make(const std::filesystem::path& within, EnvBuild& build) {
        const std::filesystem::path path = within / kBuildTempDir;
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        if (::mkdir(path.c_str(), S_IRWXU) != 0) {
            const std::error_code ec(errno, std::generic_category());
            return std::unexpected(failure("Failed to make the build's temporary directory " + path_text(path) +
                                           ": " + ec.message()));
        }
        path_ = path;
        build_ = &build;
        build.temp = path;
        return {};
    }

    void remove() {
        if (path_.empty()) return;
        build_->temp.clear();
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        path_.clear();
    }

private:
    std::filesystem::path path_;
    EnvBuild* build_ = nullptr;
};

// "a (why); b (why)": what an environment was built without.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& each : parts) out += (out.empty() ? "" : "; ") + each;
    return out;
}

// A venv writes its own directory into the scripts in "bin" (the "#!" lines
// of pip and of every console script, the activate scripts): built aside and
// renamed, they must name the place the environment will have. Links (the
// interpreter) are left alone.
Status retarget_scripts(const std::filesystem::path& built, const std::filesystem::path& env_dir) {
    constexpr std::uintmax_t kLargestScript = 1 << 20;
    const std::string from = built.native();
    const std::string to = env_dir.native();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(built / "bin", ec)) {
        std::error_code status_ec;
        if (!entry.is_regular_file(status_ec) || entry.is_symlink(status_ec)) continue;
        if (entry.file_size(status_ec) > kLargestScript || status_ec) continue;
        auto text = store::read_whole_file(entry.path());
        if (!text || text->find(from) == std::string::npos) continue;
        std::string changed;
        std::size_t pos = 0;
        for (std::size_t at; (at = text->find(from, pos)) != std::string::npos; pos = at + from.size()) {
            changed.append(*text, pos, at - pos);
            changed.append(to);
        }
        changed.append(*text, pos);
        // Rewritten in place, so the script keeps its mode.
        std::ofstream out(entry.path(), std::ios::binary | std::ios::trunc);
        out << changed;
        out.close();
        if (!out) return std::unexpected(failure("Failed to prepare " + path_text(entry.path())));
    }
    if (ec) return std::unexpected(failure("Failed to read " + path_text(built / "bin") + ": " + ec.message()));
    return {};
}

// Puts a complete environment at `env_dir`, replacing what is there; the
// old one is removed once the new one is in place.
Status place(const std::filesystem::path& built, const std::filesystem::path& env_dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const bool occupied = fs::symlink_status(env_dir, ec).type() != fs::file_type::not_found && !ec;
    if (!occupied) {
        fs::rename(built, env_dir, ec);
        if (ec) return std::unexpected(failure("Failed to move the environment into place: " + ec.message()));
        return {};
    }
    const fs::path old = build_dir_for(env_dir, "old");
    fs::rename(env_dir, old, ec);
    if (ec) return std::unexpected(failure("Failed to move the old environment aside: " + ec.message()));
    fs::rename(built, env_dir, ec);
    if (ec) {
        std::error_code ignored;
        fs::rename(old, env_dir, ignored);
        return std::unexpected(failure("Failed to move the environment into place: " + ec.message()));
    }
    fs::remove_all(old, ec);
    return {};
}

}  // namespace

EnvManager::EnvManager(std::filesystem::path base_dir, bool use_conda, ChildSupport child_support,
                       std::chrono::milliseconds build_limit)
    : base_dir_(std::move(base_dir)),
      use_conda_(use_conda),
      child_support_(std::move(child_support)),
      build_limit_(build_limit) {
    (void)ensure_private_dir(base_dir_);
}

Result<std::filesystem::path> EnvManager::python_path(const std::filesystem::path& env_dir) {
    std::filesystem::path python = env_dir / "bin" / "python";
    if (!store::path_exists(python)) return std::unexpected(failure("Python not found at " + path_text(python)));
    return python;
}

Status EnvManager::write_lockfile(bool use_conda, const std::filesystem::path& lockfile,
                                  const RequirementSet& requirements, const std::string& python_version) {
    EnvLockfile record{requirements.packages(), requirements.key(), EnvType::of(use_conda), python_version};
    auto written = store::write_file_atomically(lockfile, record.to_text());
    if (!written) return std::unexpected(failure("Failed to write lockfile: " + written.error().message()));
    return {};
}

Result<std::filesystem::path> EnvManager::ensure_env(std::string_view pipeline_id,
                                                     const RequirementSet& requirements, BuildStop* stop) const {
    VORN_CHECK(check_request(pipeline_id, requirements));
    const std::string& hash = requirements.key();
    // Packages built for one Python do not load in another: each version
    // has environments of its own, so workers of different Pythons on one
    // base never share (or rebuild) each other's.
    VORN_TRY(const std::string builder, builder_version());
    const std::string python_key = *major_minor(builder);
    const std::filesystem::path env_dir = base_dir_ / ("env-" + std::string(pipeline_id) + "-py" + python_key);
    KeyedLocks::Guard guard = environment_locks().lock(env_dir.lexically_normal().native());
    // The base may have been replaced since construction; a refusal here is
    // the first moment a caller can hear of it.
    if (auto base = ensure_private_dir(base_dir_); !base) return std::unexpected(base.error());

    std::optional<EnvLockfile> recorded;
    if (store::path_exists(env_dir)) {
        if (auto text = store::read_whole_file(env_dir / "lockfile.json")) {
            if (auto lock = EnvLockfile::from_text(*text)) recorded = std::move(*lock);
        }
    }
    // Only a complete environment is ever renamed into place, so one whose
    // record is unreadable, names another Python (older releases wrote a
    // fixed "3.11"), or whose interpreter has gone is rebuilt, never used.
    if (recorded && major_minor(recorded->python_version) != python_key) {
        log_info("Rebuilding env for pipeline " + wire::log_text(pipeline_id) + " (recorded for Python " +
                 recorded->python_version + ", this is " + builder + ")");
        recorded.reset();
    }
    if (recorded && !store::path_exists(env_dir / "bin" / "python")) recorded.reset();
    // Its time runs from here: waiting for another caller's build of the
    // same environment is bounded by that build's own limit.
    EnvBuild build(stop, build_limit_, requirements);
    if (!recorded) return create_env(env_dir, pipeline_id, requirements, python_key, build);
    if (recorded->requirements_hash == hash) {
        VORN_TRY(const std::filesystem::path python, python_path(env_dir));
        if (child_support_.runs_child) {
            // Kept by a release that kept such environments: every plan in
            // it failed at its child's start. Asked once per environment a
            // worker uses (the worker remembers what is ready).
            VORN_TRY(const std::optional<std::string> cannot, child_cannot_run(python, build));
            if (cannot) {
                log_info("Rebuilding env for pipeline " + wire::log_text(pipeline_id) + " (" + wire::log_text(*cannot) + ")");
                return create_env(env_dir, pipeline_id, requirements, python_key, build);
            }
        }
        log_info("Reusing env for pipeline " + wire::log_text(pipeline_id) + " (hash match)");
        return python;
    }
    return update_env(env_dir, pipeline_id, requirements, *recorded, build);
}

Result<std::filesystem::path> EnvManager::update_env(const std::filesystem::path& env_dir,
                                                     std::string_view pipeline_id,
                                                     const RequirementSet& requirements, const EnvLockfile& lock,
                                                     EnvBuild& build) const {
    const RequirementMap& recorded = lock.packages;
    log_info("Updating env for pipeline " + wire::log_text(pipeline_id) + " (requirements changed)");
    build.dir = env_dir;
    BuildTemp temp;
    VORN_CHECK(temp.make(env_dir, build));
    const RequirementMap wanted = requirements.packages();
    const std::string pip = (env_dir / "bin" / "pip").native();
    std::vector<std::string> installs;
    for (const auto& [name, version] : wanted) {
        const auto old = recorded.find(name);
        if (old != recorded.end() && old->second == version) continue;
        if (old != recorded.end()) {
            log_info("  \u2191 " + wire::log_text(name) + ": " + wire::log_text(old->second) + " \u2192 " +
                     wire::log_text(version));
        }
        installs.push_back(install_argument(name, version));
    }
    for (const auto& [name, version] : recorded) {
        if (wanted.contains(name)) continue;
        log_info("  - " + wire::log_text(name));
        // Whether it was there to remove does not matter: it is not wanted.
        (void)run_build_tool({pip, "uninstall", name, "-y", "-q"}, build);
    }
    if (auto ended = build.ended()) return std::unexpected(std::move(*ended));
    if (!installs.empty()) VORN_CHECK(pip_install(pip, std::move(installs), build));
    VORN_TRY(const std::filesystem::path python, python_path(env_dir));
    if (child_support_.runs_child) {
        // An update may have removed it (the requirements named it before).
        VORN_TRY(const std::optional<std::string> cannot, child_cannot_run(python, build));
        if (cannot) return std::unexpected(failure(std::string(kChildCannotRun) + ": " + *cannot));
    }
    VORN_CHECK(write_lockfile(use_conda_, env_dir / "lockfile.json", requirements, lock.python_version));
    return python;
}

Result<std::filesystem::path> EnvManager::create_env(const std::filesystem::path& env_dir,
                                                     std::string_view pipeline_id,
                                                     const RequirementSet& requirements,
                                                     const std::string& python_key, EnvBuild& build) const {
    log_info("Creating new env for pipeline " + wire::log_text(pipeline_id));
    // Built aside and renamed in only when complete: a build that fails
    // halfway leaves nothing a later call could take for an environment.
    remove_stale_builds(env_dir);
    BuildDir dir;
    VORN_CHECK(dir.make(env_dir));
    build.dir = dir.path;
    BuildTemp temp;
    VORN_CHECK(temp.make(dir.path, build));
    const std::string dir_text = path_text(dir.path);
    if (use_conda_) {
        auto out =
            run_build_tool({"conda", "create", "-p", dir_text, "python=" + std::string(kCondaPython), "-y", "-q"}, build);
        if (auto ended = build.ended()) return std::unexpected(std::move(*ended));
        if (!out) return std::unexpected(failure("Failed to create conda env: " + start_error_text(out.error())));
        if (!out->status.success()) {
            return std::unexpected(failure(command_failed("conda create failed", *out, " ", build)));
        }
    } else {
        auto out = run_build_tool({std::string(kVenvBuilder), "-m", "venv", "--without-pip", dir_text}, build);
        if (auto ended = build.ended()) return std::unexpected(std::move(*ended));
        if (!out) return std::unexpected(failure(std::string(kVenvStartFailed) + start_error_text(out.error())));
        if (!out->status.success()) {
            return std::unexpected(failure(command_failed(kVenvFailed, *out, " ", build)));
        }
        VORN_CHECK(ensure_pip(dir.path, build));
    }
    const std::filesystem::path requirements_file = dir.path / "requirements.txt";
    if (auto written = store::write_file_atomically(requirements_file, requirements.text()); !written) {
        return std::unexpected(failure("Failed to write requirements.txt: " + written.error().message()));
    }
    const std::string pip = (dir.path / "bin" / "pip").native();
    const std::vector<std::string> support_failed = install_child_support(pip, build);
    VORN_CHECK(pip_install(pip, {"-r", path_text(requirements_file)}, build));
    // The interpreter must run and be the Python the environment is kept for.
    VORN_TRY(const std::filesystem::path python, python_path(dir.path));
    VORN_TRY(const std::string version,
             version_of(python.native(), "Python " + python.native() + " cannot run: ", &build));
    if (major_minor(version) != python_key) {
        return std::unexpected(
            failure("The environment's Python is " + version + ", not " + python_key + " as its builder's"));
    }
    if (child_support_.runs_child) {
        // Without cloudpickle the child ends at its start, and every plan
        // with these requirements would fail so, its cause only in the
        // worker's log: not an environment, a failed build (a pip killed
        // while it installed the pin, an index without that version).
        VORN_TRY(const std::optional<std::string> cannot, child_cannot_run(python, build));
        if (cannot) {
            std::string text = std::string(kChildCannotRun) + ": " + *cannot;
            if (!support_failed.empty()) text += "; it was built without " + joined(support_failed);
            return std::unexpected(failure(std::move(text)));
        }
    }
    temp.remove();
    VORN_CHECK(write_lockfile(use_conda_, dir.path / "lockfile.json", requirements, version));
    VORN_CHECK(retarget_scripts(dir.path, env_dir));
    VORN_CHECK(place(dir.path, env_dir));
    dir.placed = true;
    if (!support_failed.empty()) {
        // It runs the child (its requirements brought cloudpickle), or
        // needs none; what it lacks is said once.
        log_warn("The environment of pipeline " + wire::log_text(pipeline_id) + " (requirements: " +
                 wire::log_text(build.names) + ") was built without " + wire::log_text(joined(support_failed)));
    }
    return python_path(env_dir);
}

std::vector<std::string> EnvManager::install_child_support(const std::string& pip, EnvBuild& build) const {
    // Like the requirements' own packages these come before the job needs
    // them. A failure here does not end the build yet: the requirements may
    // bring cloudpickle themselves, and whether the interpreter can run the
    // child is asked of it at the end (child_cannot_run), which names what
    // failed here. Nothing is said here: a build that fails is told by its
    // own failure, once, and one that succeeds without them in one warning
    // (an index that is down fails these and the requirements alike, and
    // gave three warnings a build).
    std::vector<std::string> failed;
    auto install = [&](std::string name, std::vector<std::string> args) {
        if (auto done = pip_install(pip, std::move(args), build); !done && !build.ended()) {
            failed.push_back(std::move(name) + " (" + std::string(text::trim(done.error().message())) + ")");
        }
    };
    if (child_support_.cloudpickle_version) {
        const std::string pin = "cloudpickle==" + *child_support_.cloudpickle_version;
        install(pin, {pin});
    }
    if (child_support_.orjson_version) {
        const std::string pin = "orjson==" + *child_support_.orjson_version;
        install(pin, {pin});
    }
    if (child_support_.vorn_wheel) {
        const std::string wheel = path_text(*child_support_.vorn_wheel);
        install(wheel, {"--no-deps", wheel});
    }
    return failed;
}

}  // namespace vorn::host
