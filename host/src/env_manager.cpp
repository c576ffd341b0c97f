#include "vorn/host/env_manager.hpp"

#include <utility>
#include <vector>

#include "command_text.hpp"
#include "text.hpp"
#include "vorn/core/store/file_io.hpp"
#include "vorn/host/env_lockfile.hpp"
#include "vorn/host/keyed_locks.hpp"
#include "vorn/host/private_dir.hpp"
#include "vorn/host/process.hpp"
#include "vorn/worker/log.hpp"

namespace vorn::host {

namespace {

constexpr std::string_view kLogTarget = "vornify_worker::env_manager";

void log_info(const std::string& message) { worker::log_event(worker::LogLevel::Info, kLogTarget, message); }
void log_warn(const std::string& message) { worker::log_event(worker::LogLevel::Warn, kLogTarget, message); }

// Every environment directory of this process, by path: two callers that
// name one pipeline (two jobs, or a job and a manager built elsewhere on the
// same base) must not build it at the same time.
KeyedLocks& environment_locks() {
    static KeyedLocks locks;
    return locks;
}

VornError failure(std::string text) { return VornError::other(std::move(text)); }

std::string path_text(const std::filesystem::path& p) { return store::path_text_lossy(p); }

Result<CommandOutput> run(std::vector<std::string> argv) {
    SpawnOptions options;
    options.argv = std::move(argv);
    return run_command(std::move(options));
}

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

// Runs pip "install" with `args`; the texts of a failure are the caller's to report.
Status pip_install(const std::string& pip, std::vector<std::string> args) {
    std::vector<std::string> argv{pip, "install"};
    for (auto& a : args) argv.push_back(std::move(a));
    argv.emplace_back("-q");
    auto out = run(std::move(argv));
    if (!out) return std::unexpected(failure("pip install failed: " + start_error_text(out.error())));
    if (!out->status.success()) {
        return std::unexpected(failure("pip install failed:\n" + output_text(out->stderr_text)));
    }
    return {};
}

Status check_request(std::string_view pipeline_id, std::string_view requirements) {
    if (pipeline_id.find('/') != std::string_view::npos || pipeline_id.find('\0') != std::string_view::npos) {
        return std::unexpected(failure("invalid pipeline id: it must not contain '/' or a NUL byte"));
    }
    // pip reads a line that starts with "-" in a requirements file as an
    // option (another index, another requirements file, an editable path).
    for (std::string_view line : requirement_lines(requirements)) {
        if (line.front() == '-') return std::unexpected(failure("invalid requirement: " + std::string(line)));
    }
    return {};
}

}  // namespace

ChildSupport child_support_of(const std::string& python, std::optional<std::filesystem::path> vorn_wheel) {
    ChildSupport support;
    if (vorn_wheel) support.vorn_wheel = std::filesystem::absolute(*vorn_wheel);
    auto version_of = [&](const std::string& module) -> std::optional<std::string> {
        auto out = run({python, "-c", "import " + module + ", sys; sys.stdout.write(" + module + ".__version__)"});
        if (!out || !out->status.success()) return std::nullopt;
        const std::string version(text::trim(out->stdout_text));
        if (!is_plain_version(version)) return std::nullopt;
        return version;
    };
    support.cloudpickle_version = version_of("cloudpickle");
    support.orjson_version = version_of("orjson");
    return support;
}

EnvManager::EnvManager(std::filesystem::path base_dir, bool use_conda, ChildSupport child_support)
    : base_dir_(std::move(base_dir)), use_conda_(use_conda), child_support_(std::move(child_support)) {
    (void)ensure_private_dir(base_dir_);
}

Result<std::filesystem::path> EnvManager::python_path(const std::filesystem::path& env_dir) {
    std::filesystem::path python = env_dir / "bin" / "python";
    if (!store::path_exists(python)) return std::unexpected(failure("Python not found at " + path_text(python)));
    return python;
}

Status EnvManager::write_lockfile(bool use_conda, const std::filesystem::path& lockfile, std::string_view requirements,
                                  const std::string& requirements_hash) {
    EnvLockfile record{host::parse_requirements(requirements), requirements_hash, EnvType::of(use_conda),
                       std::string(kLockfilePythonVersion)};
    auto written = store::write_file_atomically(lockfile, record.to_text());
    if (!written) return std::unexpected(failure("Failed to write lockfile: " + written.error().message()));
    return {};
}

Result<std::filesystem::path> EnvManager::ensure_env(std::string_view pipeline_id,
                                                     std::string_view requirements) const {
    VORN_CHECK(check_request(pipeline_id, requirements));
    const std::string hash = requirements_hash(requirements);
    const std::filesystem::path env_dir = base_dir_ / ("env-" + std::string(pipeline_id));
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
    if (!recorded) return create_env(env_dir, pipeline_id, requirements, hash);
    if (recorded->requirements_hash == hash) {
        log_info("Reusing env for pipeline " + std::string(pipeline_id) + " (hash match)");
        return python_path(env_dir);
    }
    return update_env(env_dir, pipeline_id, requirements, hash, recorded->packages);
}

Result<std::filesystem::path> EnvManager::update_env(const std::filesystem::path& env_dir,
                                                     std::string_view pipeline_id, std::string_view requirements,
                                                     const std::string& hash, const RequirementMap& recorded) const {
    log_info("Updating env for pipeline " + std::string(pipeline_id) + " (requirements changed)");
    const RequirementMap wanted = host::parse_requirements(requirements);
    const std::string pip = (env_dir / "bin" / "pip").native();
    std::vector<std::string> installs;
    for (const auto& [name, version] : wanted) {
        const auto old = recorded.find(name);
        if (old != recorded.end() && old->second == version) continue;
        if (old != recorded.end()) log_info("  \u2191 " + name + ": " + old->second + " \u2192 " + version);
        installs.push_back(install_argument(name, version));
    }
    for (const auto& [name, version] : recorded) {
        if (wanted.contains(name)) continue;
        log_info("  - " + name);
        // Whether it was there to remove does not matter: it is not wanted.
        (void)run({pip, "uninstall", name, "-y", "-q"});
    }
    if (!installs.empty()) VORN_CHECK(pip_install(pip, std::move(installs)));
    VORN_CHECK(write_lockfile(use_conda_, env_dir / "lockfile.json", requirements, hash));
    return python_path(env_dir);
}

Result<std::filesystem::path> EnvManager::create_env(const std::filesystem::path& env_dir,
                                                     std::string_view pipeline_id, std::string_view requirements,
                                                     const std::string& hash) const {
    log_info("Creating new env for pipeline " + std::string(pipeline_id));
    const std::string dir_text = path_text(env_dir);
    if (use_conda_) {
        auto out = run({"conda", "create", "-p", dir_text, "python=3.11", "-y", "-q"});
        if (!out) return std::unexpected(failure("Failed to create conda env: " + start_error_text(out.error())));
        if (!out->status.success()) {
            return std::unexpected(failure("conda create failed: " + output_text(out->stderr_text)));
        }
    } else {
        auto out = run({"python3", "-m", "venv", dir_text});
        if (!out) return std::unexpected(failure("Failed to create venv: " + start_error_text(out.error())));
        if (!out->status.success()) {
            return std::unexpected(failure("venv creation failed: " + output_text(out->stderr_text)));
        }
    }
    const std::filesystem::path requirements_file = env_dir / "requirements.txt";
    if (auto written = store::write_file_atomically(requirements_file, requirements); !written) {
        return std::unexpected(failure("Failed to write requirements.txt: " + written.error().message()));
    }
    const std::string pip = (env_dir / "bin" / "pip").native();
    install_child_support(pip);
    VORN_CHECK(pip_install(pip, {"-r", path_text(requirements_file)}));
    VORN_CHECK(write_lockfile(use_conda_, env_dir / "lockfile.json", requirements, hash));
    return python_path(env_dir);
}

void EnvManager::install_child_support(const std::string& pip) const {
    // Like the requirements' own packages these come before the job needs
    // them; an environment without them still serves plain scripts, so a
    // failure is only worth a warning.
    if (child_support_.cloudpickle_version) {
        if (auto done = pip_install(pip, {"cloudpickle==" + *child_support_.cloudpickle_version}); !done) {
            log_warn(done.error().message());
        }
    }
    if (child_support_.orjson_version) {
        if (auto done = pip_install(pip, {"orjson==" + *child_support_.orjson_version}); !done) {
            log_warn(done.error().message());
        }
    }
    if (child_support_.vorn_wheel) {
        if (auto done = pip_install(pip, {"--no-deps", path_text(*child_support_.vorn_wheel)}); !done) {
            log_warn(done.error().message());
        }
    }
}

}  // namespace vorn::host
