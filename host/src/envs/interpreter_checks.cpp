#include "envs/interpreter_checks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "command_text.hpp"
#include "text.hpp"
#include "vorn/core/mutex.hpp"
#include "vorn/store/file_io.hpp"
#include "vorn/wire/log.hpp"

namespace vorn::host {

namespace {

void log_warn(const std::string& message) { wire::log_event(wire::LogLevel::Warn, kEnvLogTarget, message); }

VornError failure(std::string text) { return VornError::other(std::move(text)); }

std::string path_text(const std::filesystem::path& p) { return store::path_text_lossy(p); }

Result<CommandOutput> run(std::vector<std::string> argv, std::optional<std::chrono::milliseconds> timeout = {}) {
    SpawnOptions options;
    options.argv = std::move(argv);
    return run_command(std::move(options), timeout);
}

// Asks an interpreter for its version, ignoring the environment variables
// and site packages that could make it say or do anything else.
constexpr const char* kVersionQuery = "import sys; sys.stdout.write('%d.%d.%d' % sys.version_info[:3])";

// A version text that pip reads as a version and nothing else.
bool is_plain_version(std::string_view v) {
    if (v.empty() || v.size() > 64) return false;
    for (char c : v) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                        c == '+' || c == '!' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return v.front() >= '0' && v.front() <= '9';
}

// "Python {python} did not answer within {limit}": one that takes longer
// than any interpreter's start hangs (a site hook waiting on the network, a
// stopped file system) and is killed.
VornError no_answer(const std::string& python, std::chrono::milliseconds limit) {
    return failure("Python " + python + " did not answer within " + duration_text(limit));
}

}  // namespace

std::optional<std::string> major_minor(std::string_view version) {
    const std::size_t first = version.find('.');
    if (first == std::string_view::npos || first == 0) return std::nullopt;
    const std::size_t second = version.find('.', first + 1);
    if (second == std::string_view::npos || second == first + 1 || second + 1 == version.size()) return std::nullopt;
    if (version.size() > 32) return std::nullopt;
    for (std::size_t i = 0; i < version.size(); ++i) {
        if (i == first || i == second) continue;
        if (version[i] < '0' || version[i] > '9') return std::nullopt;
    }
    return std::string(version.substr(0, second));
}

Result<std::string> version_of(const std::string& python, const std::string& start_failure, EnvBuild* build,
                               std::chrono::milliseconds limit) {
    std::optional<std::chrono::milliseconds> timeout = limit;
    if (build != nullptr) {
        timeout = build->left();
        if (!timeout) return std::unexpected(*build->ended());
    }
    auto out = run({python, "-I", "-S", "-c", kVersionQuery}, timeout);
    if (build != nullptr && out && out->timed_out) {
        build->timed_out = true;
        return std::unexpected(*build->ended());
    }
    if (out && out->timed_out) return std::unexpected(no_answer(python, limit));
    if (!out) return std::unexpected(failure(start_failure + start_error_text(out.error())));
    if (!out->status.success()) {
        return std::unexpected(failure("Python " + python + " cannot run: " + output_text(out->stderr_text)));
    }
    const std::string version(text::trim(out->stdout_text));
    if (!major_minor(version)) {
        return std::unexpected(failure("Python " + python + " gave no version: " + output_text(out->stdout_text)));
    }
    return version;
}

Result<std::string> interpreter_version(const std::string& python) {
    return version_of(python, "Python " + python + " cannot run: ");
}

ChildSupport child_support_of(const std::string& python, std::optional<std::filesystem::path> vorn_wheel,
                              std::chrono::milliseconds limit) {
    ChildSupport support;
    if (vorn_wheel) support.vorn_wheel = std::filesystem::absolute(*vorn_wheel);
    auto version_of = [&](const std::string& module) -> std::optional<std::string> {
        auto out =
            run({python, "-c", "import " + module + ", sys; sys.stdout.write(" + module + ".__version__)"}, limit);
        if (out && out->timed_out) {
            log_warn(no_answer(python, limit).message() + " with its " + module +
                     " version: new environments get none pinned");
            return std::nullopt;
        }
        if (!out || !out->status.success()) return std::nullopt;
        const std::string version(text::trim(out->stdout_text));
        if (!is_plain_version(version)) return std::nullopt;
        return version;
    };
    support.cloudpickle_version = version_of("cloudpickle");
    support.orjson_version = version_of("orjson");
    support.runs_child = true;
    return support;
}

namespace {

// The versions of the builders this process asked, by program_identity.
struct BuilderVersions {
    Mutex mutex;
    std::map<std::string, std::string> known VORN_GUARDED_BY(mutex);
};

BuilderVersions& builder_versions() {
    static BuilderVersions versions;
    return versions;
}

// The file a program name runs from this process's PATH, as its path and
// what changes when the file is replaced or rewritten (device, inode, size,
// time), or nothing when no such file is found.
std::optional<std::string> program_identity(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const std::size_t end = std::min(dirs.find(':'), dirs.size());
        const std::string dir(dirs.substr(0, end));
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        struct stat st{};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate + '\0' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
                   std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
                   std::to_string(st.st_mtim.tv_nsec);
        }
        if (end == dirs.size()) return std::nullopt;
        dirs.remove_prefix(end + 1);
    }
}

}  // namespace

Result<std::string> EnvManager::builder_version() const {
    if (use_conda_) return std::string(kCondaPython) + ".0";
    // Every plan with requirements needs the builder's version, and asking
    // starts an interpreter (10-20 ms); the answer holds while the same file
    // answers to the name.
    BuilderVersions& versions = builder_versions();
    const std::optional<std::string> identity = program_identity(std::string(kVenvBuilder));
    if (identity) {
        MutexLock lock(versions.mutex);
        if (auto hit = versions.known.find(*identity); hit != versions.known.end()) return hit->second;
    }
    // A builder that cannot be started fails as the venv build would; one
    // that hangs holds a build no longer than the build's own limit.
    auto version = version_of(std::string(kVenvBuilder), std::string(kVenvStartFailed), nullptr,
                              std::min<std::chrono::milliseconds>(build_limit_, kInterpreterAnswerLimit));
    if (version && identity) {
        MutexLock lock(versions.mutex);
        if (versions.known.size() >= 16) versions.known.clear();  // builders replaced again and again
        versions.known.insert_or_assign(*identity, *version);
    }
    return version;
}

Result<std::optional<std::string>> EnvManager::child_cannot_run(const std::filesystem::path& python,
                                                                EnvBuild& build) const {
    // As the child imports it: the worker's environment variables, no
    // isolated mode.
    auto out = run_build_tool({python.native(), "-c", "import cloudpickle"}, build);
    if (auto ended = build.ended()) return std::unexpected(std::move(*ended));
    if (!out) {
        return std::unexpected(
            failure("Python " + path_text(python) + " cannot run: " + start_error_text(out.error())));
    }
    if (out->status.success()) return std::nullopt;
    // Python's own last line says why ("ModuleNotFoundError: No module
    // named 'cloudpickle'"); the traceback above it says nothing more.
    const std::string said = output_text(out->stderr_text);
    std::string_view why;
    for (std::string_view line : text::lines(said)) {
        if (!text::trim(line).empty()) why = text::trim(line);
    }
    return "its Python cannot import cloudpickle (" +
           (why.empty() ? exit_status_text(out->status) : std::string(why)) + ")";
}

}  // namespace vorn::host
