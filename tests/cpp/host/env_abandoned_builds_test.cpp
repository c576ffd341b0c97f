// Builds left halfway: a building process killed outright (SIGKILL) takes
// the commands it ran with it, its group's helpers included, and the build
// directory it left is removed by the next sweep, which leaves complete
// environments, builds that a live process holds, and anything that is not
// a build directory where it is, following no link. A killed worker's pip
// once ran on for seconds, and restarted workers built anew beside 341 MB
// of such directories.
#include "common/hang_deadline.hpp"
#include "vorn/host/envs/build_lock.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "common/watched_process.hpp"
#include "env_fakes.hpp"
#include "log_capture.hpp"
#include "vorn/host/envs/env_manager.hpp"
#include "vorn/host/process.hpp"

namespace vorn::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakePythonTools;
using test::PathGuard;
using test::TempDir;
using test_support::Watched;

constexpr uid_t kNobody = 65534;
constexpr int kCannotDrop = 77;
constexpr const char* kCannotDropWhy =
    "cannot run the sweep as a user that is not root here (no uid 65534, or the temporary directory is closed "
    "to it)";

// The exit status of `body`, run in a process of its own as a user that is
// not root: as nobody, given `home`, when the test runs as root. kCannotDrop
// when the process could not become that user (or `body` answers it); -1
// when the process could not be run or did not exit.
int exit_status_as_a_user_not_root(const fs::path& home, const std::function<int()>& body) {
    const bool as_root = ::geteuid() == 0;
    if (as_root && ::chown(home.c_str(), kNobody, kNobody) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (as_root && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                        ::setresuid(kNobody, kNobody, kNobody) != 0)) {
            ::_exit(kCannotDrop);
        }
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::vector<std::string> sorted_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The one name in `dir` that starts with `prefix`, or "".
std::string named(const fs::path& dir, const std::string& prefix) {
    for (const std::string& name : sorted_names(dir)) {
        if (name.starts_with(prefix)) return name;
    }
    return {};
}

TEST(AbandonedBuilds, OnlyBuildDirectoriesNobodyHoldsGoAndNoLinkIsFollowed) {
    TempDir root;
    const fs::path base = root.path / "envs";
    const fs::path outside = root.path / "outside";
    fs::create_directories(outside / "kept");
    test::write_text(outside / "kept" / "file", "keep me");
    fs::create_directories(base);

    // Left halfway: a tree with a link out of the base inside it and a
    // directory without write permission, which is still emptied.
    const fs::path left = base / ".build-env-a-py3.12-1f";
    fs::create_directories(left / "lib" / "site-packages" / "pkg");
    test::write_text(left / "lib" / "site-packages" / "pkg" / "__init__.py", "");
    fs::create_directory_symlink(outside / "kept", left / "lib" / "out");
    fs::create_symlink(outside / "kept" / "file", left / "bin-python");
    fs::permissions(left / "lib" / "site-packages" / "pkg", fs::perms::owner_read | fs::perms::owner_exec);
    // What stays: a complete environment, an old one set aside, a build a
    // live builder holds, and a link and a file named as builds.
    fs::create_directories(base / "env-a-py3.12" / "bin");
    fs::create_directories(base / ".old-env-a-py3.12-2e");
    auto held = BuildLock::make_dir(base / ".build-env-b-py3.12-3d");
    ASSERT_TRUE(held) << held.error().message();
    fs::create_directory_symlink(outside, base / ".build-env-c-py3.12-4c");
    test::write_text(base / ".build-env-d-py3.12-5b", "not a directory");

    EXPECT_EQ(remove_abandoned_builds(base), std::vector<std::string>{".build-env-a-py3.12-1f"});
    EXPECT_EQ(sorted_names(base), (std::vector<std::string>{".build-env-b-py3.12-3d", ".build-env-c-py3.12-4c",
                                                            ".build-env-d-py3.12-5b", ".old-env-a-py3.12-2e",
                                                            "env-a-py3.12"}));
    EXPECT_EQ(test::read_text(outside / "kept" / "file"), "keep me");
    EXPECT_TRUE(fs::is_directory(outside / "kept"));

    // Once its builder lets go, the held one is abandoned too.
    *held = BuildLock();
    EXPECT_EQ(remove_abandoned_builds(base), std::vector<std::string>{".build-env-b-py3.12-3d"});

    // A base that is a link is not looked into.
    fs::create_directories(outside / ".build-env-e-py3.12-6a");
    fs::create_directory_symlink(outside, root.path / "linked");
    EXPECT_TRUE(remove_abandoned_builds(root.path / "linked").empty());
    EXPECT_TRUE(fs::is_directory(outside / ".build-env-e-py3.12-6a"));
}

// A package may leave a directory its owner cannot read (mode 0, or write
// only). Root reads it all the same; a worker that is not root could not
// open it to empty it, and the build stayed for good. The sweep runs here as
// a user that is not root, in a process of its own.
TEST(AbandonedBuilds, DirectoriesTheirOwnerCannotReadGoAsWellForAWorkerThatIsNotRoot) {
    TempDir root;
    const fs::path base = root.path / "envs";
    const fs::path outside = root.path / "outside";
    const fs::path report = root.path / "removed";
    const int status = exit_status_as_a_user_not_root(root.path, [&] {
        std::error_code ec;
        const fs::path left = base / ".build-env-a-py3.12-1f";
        const fs::path site = left / "lib" / "site-packages";
        fs::create_directories(site / "unreadable" / "inner", ec);
        fs::create_directories(site / "write-only", ec);
        fs::create_directories(outside, ec);
        if (ec) return kCannotDrop;  // the temporary directory is closed to this user
        test::write_text(site / "unreadable" / "inner" / "file", "x");
        test::write_text(site / "write-only" / "file", "x");
        fs::create_directory_symlink(outside, site / "out");
        // Left as a whole without its owner's rights: the build itself.
        const fs::path closed = base / ".build-env-b-py3.12-2e";
        test::write_text(closed / "file", "x");
        // Named as a build, a link to a directory nobody may read.
        fs::create_directory_symlink(outside, base / ".build-env-c-py3.12-3d");
        ::chmod((site / "unreadable" / "inner").c_str(), 0);
        ::chmod((site / "unreadable").c_str(), 0);
        ::chmod((site / "write-only").c_str(), S_IWUSR | S_IXUSR);
        ::chmod(closed.c_str(), 0);
        ::chmod(outside.c_str(), 0);
        std::ofstream out(report);
        for (const std::string& name : remove_abandoned_builds(base)) out << name << "\n";
        out.close();
        return out ? 0 : 1;
    });
    if (status == kCannotDrop) GTEST_SKIP() << kCannotDropWhy;
    ASSERT_EQ(status, 0);
    std::vector<std::string> removed = test::lines_of(test::read_text(report));
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{".build-env-a-py3.12-1f", ".build-env-b-py3.12-2e"}));
    EXPECT_EQ(sorted_names(base), std::vector<std::string>{".build-env-c-py3.12-3d"});
    // Reached only through links: never changed.
    struct stat st{};
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0U);
}

// A same-user process may swap a link in for a directory the sweep must
// make readable, between the sweep's look at the entry and the change of
// its mode: the change once followed the link, and a directory outside the
// worker's (here one its owner keeps at 0500) became 0700. The swap is made
// at that very moment by the sweep's hook, for a build left without its
// owner's rights as a whole and for a directory inside one. The sweep runs
// as a user that is not root (root opens any directory without a change).
TEST(AbandonedBuilds, ALinkSwappedInBeforeAModeChangeIsNeverFollowed) {
    struct Case {
        const char* name;
        const char* closed;  // below the base: the directory its owner cannot read
        std::vector<std::string> left;  // a link named as a build stays, as any does
    };
    for (const Case& c : {Case{"the build itself", ".build-env-a-py3.12-1f", {".build-env-a-py3.12-1f"}},
                          Case{"a directory inside a build", ".build-env-a-py3.12-1f/lib/closed", {}}}) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const fs::path base = root.path / "envs";
        const fs::path outside = root.path / "outside";
        const fs::path closed = base / c.closed;
        const int status = exit_status_as_a_user_not_root(root.path, [&] {
            std::error_code ec;
            fs::create_directories(closed, ec);
            fs::create_directories(outside, ec);
            if (ec) return kCannotDrop;  // the temporary directory is closed to this user
            test::write_text(closed / "file", "x");
            test::write_text(outside / "kept", "keep me");
            ::chmod(outside.c_str(), S_IRUSR | S_IXUSR);
            ::chmod(closed.c_str(), 0);
            // Once, for the closed directory: moved aside, a link to the
            // outside in its place.
            const std::string swapped = closed.filename().string();
            set_sweep_mode_change_hook([&](int parent, const char* name) {
                if (name != swapped) return;
                if (::renameat(parent, name, parent, (swapped + "-moved").c_str()) != 0 ||
                    ::symlinkat(outside.c_str(), parent, name) != 0) {
                    ::_exit(3);
                }
            });
            (void)remove_abandoned_builds(base);
            set_sweep_mode_change_hook({});
            // What a swap left (the link, the moved directory) goes with
            // the next sweep, without following the link either.
            (void)remove_abandoned_builds(base);
            return 0;
        });
        if (status == kCannotDrop) GTEST_SKIP() << kCannotDropWhy;
        ASSERT_EQ(status, 0);
        struct stat st{};
        ASSERT_EQ(::stat(outside.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(S_IRUSR | S_IXUSR)) << "the link's target was changed";
        EXPECT_EQ(test::read_text(outside / "kept"), "keep me");
        EXPECT_EQ(sorted_names(base), c.left);
    }
}

// A build's directory is its builder's from the moment it is made: a sweep
// never takes it, and a name already taken is refused.
TEST(AbandonedBuilds, ABuildDirectoryIsLockedFromItsMaking) {
    TempDir root;
    const fs::path dir = root.path / ".build-env-a-py3.12-77";
    auto lock = BuildLock::make_dir(dir);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE(lock->held());
    EXPECT_TRUE(remove_abandoned_builds(root.path).empty());
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_FALSE(BuildLock::make_dir(dir)) << "made twice";
}

// Builds run in processes of their own here (forked from the test, as a
// worker is a process of its own), with a fake pip that starts a helper
// and then waits for an index that never answers.
class KilledBuilderTest : public ::testing::Test {
protected:
    KilledBuilderTest() : path_(tools.dir.path, false) {}
    ~KilledBuilderTest() override {
        for (pid_t pid : builders_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    fs::path base() const { return root.path / "envs"; }
    EnvManager manager() const { return EnvManager(base(), false); }

    void make_pip_hang() {
        test::write_text(tools.dir.path / "templates" / "pip",
                         "#!/bin/sh\nsleep 600 &\necho \"$PPID $$ $!\" >> '" + pids_.string() + "'\nexec sleep 600\n");
    }

    // A process that builds `id` and ends there (never returning to the test).
    pid_t start_builder(const std::string& id) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            auto built = manager().ensure_env(id, RequirementSet::parse("numpy==1.26\n"));
            ::_exit(built ? 0 : 1);
        }
        if (pid > 0) builders_.push_back(pid);
        return pid;
    }

    // The pip of each builder, and its helper, once every one has started.
    struct Pip {
        pid_t pip = -1;
        pid_t helper = -1;
    };
    std::map<pid_t, Pip> wait_for_pips(std::size_t n) const {
        std::map<pid_t, Pip> pips;
        const auto deadline = std::chrono::steady_clock::now() + test_support::kHangDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            pips.clear();
            std::istringstream lines(test::read_text(pids_));
            for (pid_t builder, pip, helper; lines >> builder >> pip >> helper;) pips[builder] = {pip, helper};
            if (pips.size() >= n) break;
            std::this_thread::sleep_for(10ms);
        }
        return pips;
    }

    FakePythonTools tools;
    TempDir root;
    test::LogCapture logs;

private:
    PathGuard path_;
    fs::path pids_ = tools.dir.path / "pip.pids";
    std::vector<pid_t> builders_;
};

TEST_F(KilledBuilderTest, ItsCommandsEndAndOnlyItsBuildIsRemoved) {
    // A complete environment, built before pip hangs; the build leaves no
    // process behind (its group's watcher is reaped with its command).
    ASSERT_TRUE(manager().ensure_env("done", RequirementSet::parse("numpy==1.26\n")));
    EXPECT_TRUE(children_of(::getpid()).empty());
    make_pip_hang();
    const pid_t killed = start_builder("killed");
    const pid_t live = start_builder("live");
    ASSERT_GT(killed, 0);
    ASSERT_GT(live, 0);
    const auto pips = wait_for_pips(2);
    ASSERT_EQ(pips.size(), 2U);
    ASSERT_TRUE(pips.contains(killed) && pips.contains(live));
    const Watched pip(pips.at(killed).pip);
    const Watched helper(pips.at(killed).helper);
    const Watched live_pip(pips.at(live).pip);

    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(WIFSIGNALED(status));
    // However long a loaded machine takes, they end; they would sleep 600 s.
    EXPECT_TRUE(pip.ended_within(test_support::kHangDeadline)) << "the killed builder's pip runs on";
    EXPECT_TRUE(helper.ended_within(test_support::kHangDeadline)) << "the helper its pip started runs on";
    EXPECT_FALSE(live_pip.ended()) << "a live builder's pip ended";

    // The next start's sweep: the killed builder's directory goes, the live
    // builder's and the complete environment stay.
    const std::string left = named(base(), ".build-env-killed-");
    ASSERT_FALSE(left.empty()) << ::testing::PrintToString(sorted_names(base()));
    const std::string building = named(base(), ".build-env-live-");
    ASSERT_FALSE(building.empty());
    EXPECT_EQ(remove_abandoned_builds(base()), std::vector<std::string>{left});
    EXPECT_EQ(sorted_names(base()), (std::vector<std::string>{building, "env-done-py3.12"}));
    EXPECT_TRUE(fs::exists(base() / "env-done-py3.12" / "lockfile.json"));
}

}  // namespace
}  // namespace vorn::host
