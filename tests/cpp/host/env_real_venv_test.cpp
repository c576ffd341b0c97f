// One environment built for real: the configured interpreter's venv module
// and the environment's own pip, with pip told to use no index and to find
// packages only in a local directory, where the test puts a wheel of the
// cloudpickle the test interpreter runs. Skips when venv or ensurepip is
// missing. And a build on a disk that fills, for real.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "common/hang_deadline.hpp"
#include "fake_tools.hpp"
#include "vorn/host/envs/env_lockfile.hpp"
#include "vorn/host/envs/env_manager.hpp"
#include "vorn/host/process.hpp"

namespace vorn::host {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A wheel of the installed cloudpickle, written into `dir`.
constexpr const char* kWheelOfInstalledCloudpickle = R"py(
import base64, hashlib, importlib.metadata as md, os, sys, zipfile
dist = md.distribution("cloudpickle")
info = f"cloudpickle-{dist.version}.dist-info"
records = []
with zipfile.ZipFile(os.path.join(sys.argv[1], f"cloudpickle-{dist.version}-py3-none-any.whl"), "w") as z:
    for f in dist.files:
        name = str(f)
        if "__pycache__" in name or name.startswith("..") or name.split("/")[-1] in (
                "RECORD", "INSTALLER", "REQUESTED", "direct_url.json"):
            continue
        data = f.read_binary()
        z.writestr(name, data)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        records.append(f"{name},sha256={digest},{len(data)}")
    records.append(f"{info}/RECORD,,")
    z.writestr(f"{info}/RECORD", "\n".join(records) + "\n")
)py";

CommandOutput run(std::vector<std::string> argv) {
    SpawnOptions options;
    options.argv = std::move(argv);
    auto out = run_command(std::move(options), test_support::kHangDeadline);
    EXPECT_TRUE(out) << out.error().message();
    return out.value_or(CommandOutput{});
}

TEST(RealVenv, BuildsReusesAndUpdatesOfflineWithThePinnedPickler) {
    auto python = test::test_python();
    if (!python) GTEST_SKIP() << "no Python interpreter configured";
    if (!run({*python, "-c", "import venv, ensurepip, cloudpickle"}).status.success()) {
        GTEST_SKIP() << "the interpreter cannot build environments (venv, ensurepip) or lacks cloudpickle";
    }
    TempDir tmp;
    const fs::path wheels = tmp.path / "wheels";
    fs::create_directories(wheels);
    ASSERT_TRUE(run({*python, "-c", kWheelOfInstalledCloudpickle, wheels.string()}).status.success());

    // "python3" is the configured interpreter; pip sees no index at all.
    test::write_script(tmp.path / "bin", "python3", "exec '" + *python + "' \"$@\"\n");
    test::PathGuard path(tmp.path / "bin", false);
    test::ScopedEnv no_index("PIP_NO_INDEX", "1");
    test::ScopedEnv find_links("PIP_FIND_LINKS", wheels.string());
    test::ScopedEnv no_config("PIP_CONFIG_FILE", "/dev/null");
    // The worker's own temporary directory: venv's ensurepip and pip keep
    // theirs inside each build instead.
    const fs::path worker_tmp = tmp.path / "worker-tmp";
    fs::create_directories(worker_tmp);
    test::ScopedEnv tmpdir("TMPDIR", worker_tmp.string());

    const ChildSupport support = child_support_of(*python);
    ASSERT_TRUE(support.cloudpickle_version);
    const EnvManager envs(tmp.path / "envs", false, support);

    auto version = interpreter_version(*python);
    ASSERT_TRUE(version) << version.error().message();
    const fs::path env_dir = tmp.path / "envs" / ("env-real-py" + version->substr(0, version->rfind('.')));

    auto built = envs.ensure_env("real", RequirementSet::parse("pip\n"));
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(*built, env_dir / "bin" / "python");
    auto pickler = run({built->string(), "-c", "import cloudpickle, sys; sys.stdout.write(cloudpickle.__version__)"});
    EXPECT_EQ(pickler.stdout_text, *support.cloudpickle_version) << pickler.stderr_text;

    auto reused = envs.ensure_env("real", RequirementSet::parse("# same\npip"));
    ASSERT_TRUE(reused) << reused.error().message();
    EXPECT_EQ(*reused, *built);

    auto updated = envs.ensure_env("real", RequirementSet::parse("pip\ncloudpickle"));
    ASSERT_TRUE(updated) << updated.error().message();
    // The update ran the environment's own pip, built aside and renamed: its
    // "#!" line names the environment's place.
    auto lock = EnvLockfile::from_text(test::read_text(env_dir / "lockfile.json"));
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->packages, (RequirementMap{{"cloudpickle", "latest"}, {"pip", "latest"}}));
    EXPECT_EQ(lock->python_version, *version);

    // A package that is nowhere on this disk fails with pip's own message.
    auto missing = envs.ensure_env("real", RequirementSet::parse("pip\nno-such-package-vorn-test==1.0"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("pip install failed:\n")) << missing.error().message();
    EXPECT_TRUE(fs::is_empty(worker_tmp));
    EXPECT_FALSE(fs::exists(env_dir / kBuildTempDir));
}

// A disk that fills during a build, for real: the environments' base is a
// small file system of its own (a tmpfs of 16 KiB, mounted in a mount
// namespace of a process of the test's own, so nothing else on the machine
// sees it), on which ensurepip runs out of space (run by venv, it would say
// only that a command "returned non-zero exit status 1"). The build fails
// with a text that says the disk is full, leaves nothing behind (all its space is
// free again), and once the file system has room the same manager builds.
TEST(RealVenv, ADiskThatFillsFailsTheBuildWithAClearTextAndLeavesNothing) {
    auto python = test::test_python();
    if (!python) GTEST_SKIP() << "no Python interpreter configured";
    if (!run({*python, "-c", "import venv, ensurepip"}).status.success()) {
        GTEST_SKIP() << "the interpreter cannot build environments (venv, ensurepip)";
    }
    TempDir tmp;
    const fs::path disk = tmp.path / "disk";
    const fs::path report = tmp.path / "report";
    fs::create_directories(disk);
    test::write_script(tmp.path / "bin", "python3", "exec '" + *python + "' \"$@\"\n");
    constexpr int kCannotMount = 77;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Private mounts: the tmpfs is this process's alone, and goes with it.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("vorn-test", disk.c_str(), "tmpfs", 0, "size=16k") != 0) {
            ::_exit(kCannotMount);
        }
        test::PathGuard path(tmp.path / "bin", false);
        test::ScopedEnv no_index("PIP_NO_INDEX", "1");
        test::ScopedEnv no_config("PIP_CONFIG_FILE", "/dev/null");
        std::ofstream out(report);
        auto free_bytes = [&] {
            struct statvfs st{};
            return ::statvfs(disk.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.f_bavail) * st.f_frsize : 0;
        };
        const unsigned long long empty = free_bytes();
        const EnvManager envs(disk / "envs", false);
        auto full = envs.ensure_env("full", RequirementSet::parse("pip\n"));
        out << (full ? std::string("built") : full.error().message()) << "\n---\n";
        for (const auto& e : fs::directory_iterator(disk / "envs")) {
            out << "left: " << e.path().filename().string() << "\n";
        }
        out << "free again: " << (free_bytes() == empty ? "yes" : "no") << "\n";
        // Room made: the same manager builds (pip needs nothing of an index).
        if (::mount("vorn-test", disk.c_str(), "tmpfs", MS_REMOUNT, "size=256m") != 0) ::_exit(kCannotMount);
        auto roomy = envs.ensure_env("full", RequirementSet::parse("pip\n"));
        out << "then: " << (roomy ? std::string("built") : roomy.error().message()) << "\n";
        out.close();
        ::_exit(out ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kCannotMount) {
        GTEST_SKIP() << "cannot mount a file system of the test's own here (no mount namespace or no tmpfs for "
                        "this user): the full disk is tested with a fake pip in env_manager_test.cpp";
    }
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string text = test::read_text(report);
    EXPECT_TRUE(text.starts_with("venv creation failed: " + std::string(kDiskFull) + "\n")) << text;
    const std::string after = text.substr(text.find("\n---\n") + 5);
    EXPECT_EQ(after, "free again: yes\nthen: built\n");
}

}  // namespace
}  // namespace vorn::host
