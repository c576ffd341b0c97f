#include "common/hang_deadline.hpp"
#include "vorn/host/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "common/watched_process.hpp"
#include "group_watcher.hpp"
#include "vorn/core/unique_fd.hpp"

namespace vorn::host {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "vorn-process-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

CommandOutput run(std::vector<std::string> argv, SpawnOptions options = {}) {
    options.argv = std::move(argv);
    auto out = run_command(std::move(options), test_support::kHangDeadline);
    EXPECT_TRUE(out) << out.error().message();
    EXPECT_FALSE(out->timed_out);
    return *out;
}

TEST(RunCommand, ReportsExitCodeOrSignal) {
    struct Case {
        const char* script;
        std::optional<int> code;
        std::optional<int> signal;
    };
    for (const Case& c : {Case{"exit 0", 0, {}}, Case{"exit 3", 3, {}}, Case{"exit 255", 255, {}},
                          Case{"kill -TERM $$", {}, SIGTERM}, Case{"kill -KILL $$", {}, SIGKILL}}) {
        auto out = run({"sh", "-c", c.script});
        EXPECT_EQ(out.status.code, c.code) << c.script;
        EXPECT_EQ(out.status.signal, c.signal) << c.script;
        EXPECT_EQ(out.status.success(), c.code == 0) << c.script;
    }
}

TEST(RunCommand, CapturesStdoutAndStderrSeparately) {
    auto out = run({"sh", "-c", "printf out; printf err >&2"});
    EXPECT_EQ(out.stdout_text, "out");
    EXPECT_EQ(out.stderr_text, "err");
}

TEST(RunCommand, ReadsMegabytesFromBothPipesWithoutDeadlock) {
    // All of standard error is written before any standard output: a reader
    // that drained one pipe before the other would block forever.
    auto out = run({"sh", "-c", "head -c 3000000 /dev/zero >&2; head -c 5000000 /dev/zero; head -c 1000000 /dev/zero >&2"});
    EXPECT_EQ(out.stdout_text.size(), 5000000u);
    EXPECT_EQ(out.stderr_text.size(), 4000000u);
    EXPECT_TRUE(out.status.success());
}

TEST(RunCommand, StdinIsEmpty) {
    auto out = run({"cat"});
    EXPECT_TRUE(out.status.success());
    EXPECT_EQ(out.stdout_text, "");
}

TEST(RunCommand, RunsInTheGivenDirectory) {
    TempDir dir;
    SpawnOptions options;
    options.cwd = dir.path;
    auto out = run({"pwd", "-P"}, options);
    EXPECT_EQ(out.stdout_text, fs::canonical(dir.path).string() + "\n");
}

TEST(RunCommand, MissingDirectoryIsASpawnError) {
    SpawnOptions options;
    options.argv = {"true"};
    options.cwd = "/nonexistent/vorn-dir";
    auto out = run_command(options);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().io_error(), std::errc::no_such_file_or_directory);
}

TEST(RunCommand, PassesTheGivenEnvironmentWithAdditions) {
    SpawnOptions options;
    options.env = std::vector<std::string>{"A=1", "B=two words", "C=x=y"};
    options.env_add = {{"A", "3"}, {"D", ""}};
    auto out = run({"/usr/bin/env"}, options);
    EXPECT_EQ(out.stdout_text, "A=3\nB=two words\nC=x=y\nD=\n");
}

TEST(RunCommand, AddsToTheParentEnvironment) {
    ::setenv("VORN_PROCESS_TEST_PARENT", "kept", 1);
    SpawnOptions options;
    options.env_add = {{"VORN_PROCESS_TEST_ADDED", "new"}};
    auto out = run({"sh", "-c", "echo $VORN_PROCESS_TEST_PARENT $VORN_PROCESS_TEST_ADDED"}, options);
    ::unsetenv("VORN_PROCESS_TEST_PARENT");
    EXPECT_EQ(out.stdout_text, "kept new\n");
}

TEST(RunCommand, LooksTheProgramUpOnTheChildsPath) {
    TempDir dir;
    auto script = dir.path / "vorn-fake-tool";
    std::ofstream(script) << "#!/bin/sh\necho fake \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
    SpawnOptions options;
    options.env_add = {{"PATH", dir.path.string() + ":/usr/bin:/bin"}};
    auto out = run({"vorn-fake-tool", "a b", "c"}, options);
    EXPECT_EQ(out.stdout_text, "fake a b c\n");
}

TEST(RunCommand, ArgumentsReachTheProgramUninterpreted) {
    auto out = run({"printf", "%s|", "$HOME", "a;b", "`x`", "*"});
    EXPECT_EQ(out.stdout_text, "$HOME|a;b|`x`|*|");
}

TEST(Spawn, UnknownProgramIsNotFound) {
    for (bool own_path : {false, true}) {
        SpawnOptions options;
        options.argv = {"vorn-no-such-program-4711"};
        if (own_path) options.env_add = {{"PATH", "/usr/bin:/bin"}};
        auto child = Process::spawn(options);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().kind(), VornError::Kind::Io);
        EXPECT_EQ(child.error().io_error(), std::errc::no_such_file_or_directory) << own_path;
    }
    SpawnOptions empty;
    EXPECT_FALSE(Process::spawn(empty));
}

std::set<std::string> open_fds(pid_t pid) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd")) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST(Spawn, ChildInheritsOnlyItsStandardStreams) {
    // Descriptors the child must not hold: one opened without close-on-exec,
    // a listening socket, and the pipes of another running child.
    int plain = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(plain, 0);
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);

    SpawnOptions options;
    options.argv = {"sleep", "30"};
    options.stdin_mode = Stdio::Pipe;
    auto first = Process::spawn(options);
    ASSERT_TRUE(first);
    auto second = Process::spawn(options);
    ASSERT_TRUE(second);

    // Right after exec the dynamic loader briefly holds a descriptor of its
    // own while it maps libraries; an inherited one would stay open.
    const std::set<std::string> standard{"0", "1", "2"};
    auto settled_fds = [&](pid_t pid) {
        std::set<std::string> fds = open_fds(pid);
        for (auto deadline = std::chrono::steady_clock::now() + test_support::kHangDeadline;
             fds != standard && std::chrono::steady_clock::now() < deadline; fds = open_fds(pid)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return fds;
    };
    EXPECT_EQ(settled_fds(first->pid()), standard);
    EXPECT_EQ(settled_fds(second->pid()), standard);
    ::close(plain);
    ::close(listener);
}

TEST(Spawn, PipesReachTheChildWhenOurStandardStreamsAreClosed) {
    // With 0 and 1 closed here, a new pipe lands on them; the child's
    // standard streams must still be the ones asked for.
    int saved_in = ::dup(0), saved_out = ::dup(1);
    ASSERT_GE(saved_in, 0);
    ASSERT_GE(saved_out, 0);
    ::close(0);
    ::close(1);
    SpawnOptions options;
    options.argv = {"sh", "-c", "echo to-err >&2; echo to-out"};
    options.stdout_mode = Stdio::Null;
    options.stderr_mode = Stdio::Pipe;
    auto child = Process::spawn(options);
    std::string err;
    if (child) {
        char buf[64];
        for (ssize_t n; (n = ::read(child->stderr_fd(), buf, sizeof buf)) > 0;) err.append(buf, n);
        (void)child->wait();
    }
    ::dup2(saved_in, 0);
    ::dup2(saved_out, 1);
    ::close(saved_in);
    ::close(saved_out);
    ASSERT_TRUE(child);
    EXPECT_EQ(err, "to-err\n");
}

TEST(Spawn, ChildStartsWithDefaultSignalMaskAndDispositions) {
    // The test process ignores SIGPIPE; block SIGUSR1 here as well.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    auto previous_int = std::signal(SIGINT, SIG_IGN);
    auto out = run({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});
    std::signal(SIGINT, previous_int);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // Signals 1-31 only: the C library sets its two internal signals itself.
    unsigned long long blocked = 0, ignored = 0;
    ASSERT_EQ(std::sscanf(out.stdout_text.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
        << out.stdout_text;
    EXPECT_EQ(blocked & 0x7fffffffULL, 0u);
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u);
}

// The time-out holds whether the child keeps its output streams open or
// closes them and runs on: its end is waited for no longer than they are.
TEST(RunCommand, TimeOutKillsTheChild) {
    struct Case {
        const char* name;
        const char* script;
    };
    const Case cases[] = {
        {"streams open", "echo started; exec sleep 30"},
        {"streams closed", "echo started; exec sleep 30 >&- 2>&-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions options;
        options.argv = {"sh", "-c", c.script};
        auto start = std::chrono::steady_clock::now();
        // Long enough for a busy machine to start the shell and let it print.
        auto out = run_command(options, 2s);
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->timed_out);
        EXPECT_EQ(out->status.signal, SIGKILL);
        EXPECT_EQ(out->stdout_text, "started\n");
        // Killed at the time-out, well before the child's own 30 s end.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    }
}

// A command that exits while a process it left in the background holds
// one of its streams (pip leaving `( sleep 60 ) &`) is not waited for
// beyond a short grace: run_command returns with the command's status and
// what it wrote before its exit. The holder ends with the command's group
// when it has one; without one it is not ours to end.
TEST(RunCommand, ReturnsOnceTheCommandExitsThoughABackgroundProcessHoldsItsStreams) {
    struct Case {
        const char* name;
        const char* holder;  // how the background process holds a stream
        bool new_group;
        bool ends_with_spawner;
    };
    const Case cases[] = {
        {"stderr held, no group", "sleep 60 >/dev/null &", false, false},
        {"stderr held, own group", "sleep 60 >/dev/null &", true, false},
        {"stdout held, group with a watcher", "sleep 60 2>/dev/null &", true, true},
        {"both held, group with a watcher", "( sleep 60 ) &", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions options;
        options.argv = {"sh", "-c", std::string(c.holder) + " echo $!; echo err >&2; exit 3"};
        options.new_process_group = c.new_group;
        options.group_ends_with_spawner = c.ends_with_spawner;
        const auto start = std::chrono::steady_clock::now();
        auto out = run_command(options);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(out) << out.error().message();
        std::istringstream first(out->stdout_text);
        pid_t holder = 0;
        first >> holder;
        ASSERT_GT(holder, 0) << out->stdout_text;
        const UniqueFd holder_fd(static_cast<int>(::syscall(SYS_pidfd_open, holder, 0u)));
        const test_support::Watched watched(holder);
        // Not the holder's 60 s, with room for a loaded machine.
        EXPECT_LT(took, 30s);
        EXPECT_EQ(out->status.code, 3);
        EXPECT_FALSE(out->timed_out);
        EXPECT_EQ(out->stdout_text, std::to_string(holder) + "\n");
        EXPECT_EQ(out->stderr_text, "err\n");
        if (c.new_group) {
            EXPECT_TRUE(watched.ended_within(test_support::kHangDeadline)) << "the holder outlived its group";
        } else {
            EXPECT_FALSE(watched.ended());
            ASSERT_TRUE(holder_fd.valid());
            ::syscall(SYS_pidfd_send_signal, holder_fd.get(), SIGKILL, nullptr, 0u);
        }
    }
}

bool reaped(pid_t pid) { return !fs::exists(fs::path("/proc") / std::to_string(pid)); }

TEST(Process, KillWaitAndTryWait) {
    SpawnOptions options;
    options.argv = {"sleep", "30"};
    auto child = Process::spawn(options);
    ASSERT_TRUE(child);
    auto running = child->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->has_value());
    ASSERT_TRUE(child->kill(SIGTERM));
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGTERM);
    EXPECT_FALSE(status->code);
    // After reaping: the same status again, and kill is no error.
    EXPECT_EQ(child->wait()->signal, SIGTERM);
    EXPECT_EQ((*child->try_wait())->signal, SIGTERM);
    EXPECT_TRUE(child->kill());
    EXPECT_TRUE(reaped(child->pid()));
}

TEST(Process, PipesReachTheChild) {
    SpawnOptions options;
    options.argv = {"sh", "-c", "read line; echo \"got $line\"; echo oops >&2"};
    options.stdin_mode = Stdio::Pipe;
    auto child = Process::spawn(options);
    ASSERT_TRUE(child);
    ASSERT_EQ(::write(child->stdin_fd(), "hello\n", 6), 6);
    child->close_stdin();
    EXPECT_EQ(child->stdin_fd(), -1);
    char buf[64];
    auto n = ::read(child->stdout_fd(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "got hello\n");
    n = ::read(child->stderr_fd(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "oops\n");
    EXPECT_TRUE(child->wait()->success());
}

TEST(Process, DestructorKillsAndReapsARunningChild) {
    pid_t pid;
    {
        SpawnOptions options;
        options.argv = {"sleep", "30"};
        auto child = Process::spawn(options);
        ASSERT_TRUE(child);
        pid = child->pid();
        Process moved = std::move(*child);
        EXPECT_EQ(moved.pid(), pid);
        EXPECT_EQ(child->pid(), -1);
        EXPECT_FALSE(reaped(pid));
    }
    EXPECT_TRUE(reaped(pid));
}

TEST(Process, MoveAssignmentReleasesTheChildItHeld) {
    SpawnOptions options;
    options.argv = {"sleep", "30"};
    auto a = Process::spawn(options);
    auto b = Process::spawn(options);
    ASSERT_TRUE(a && b);
    pid_t old = a->pid();
    *a = std::move(*b);
    EXPECT_TRUE(reaped(old));
    EXPECT_FALSE(reaped(a->pid()));
}

// A group that ends with its spawner is led by its watcher, which is in
// place before the command's first instruction: a spawner killed just as
// the command starts (a worker killed mid-build) leaves nothing of the
// group unwatched. Once waited for, the group, its watcher included, is gone.
TEST(Spawn, AGroupThatEndsWithItsSpawnerIsLedByAWatcherStartedFirst) {
    SpawnOptions options;
    options.argv = {"sh", "-c",
                    "read -r pid comm state ppid group rest < /proc/$$/stat; echo \"$$ $group\"; "
                    "cat /proc/$group/stat; sleep 600 & echo $!; wait"};
    options.new_process_group = true;
    options.group_ends_with_spawner = true;
    auto child = Process::spawn(options);
    ASSERT_TRUE(child) << child.error().message();
    std::string text;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + test_support::kHangDeadline;
    while (std::count(text.begin(), text.end(), '\n') < 3 && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    std::istringstream lines(text);
    pid_t pid = 0, group = 0, leader = 0, leader_parent = 0, helper = 0;
    std::string comm, state;
    lines >> pid >> group >> leader >> comm >> state >> leader_parent >> std::ws;
    std::string rest;
    std::getline(lines, rest);  // the rest of the leader's stat line
    lines >> helper;
    ASSERT_GT(helper, 0) << text;
    EXPECT_EQ(pid, child->pid());
    EXPECT_NE(group, pid) << "the command leads its own group, unwatched until the watcher joins";
    EXPECT_EQ(leader, group);
    EXPECT_EQ(leader_parent, ::getpid()) << "the group's leader is not the spawner's watcher";
    // The watcher program, not a copy of this one (its name cut as the kernel cuts it).
    EXPECT_EQ(comm, "(" + std::string(kGroupWatcherName).substr(0, 15) + ")");
    EXPECT_NE(state, "Z");
    const test_support::Watched watched_helper(helper);
    const test_support::Watched watcher(group);

    ASSERT_TRUE(child->kill(SIGKILL));
    EXPECT_EQ(child->wait()->signal, SIGKILL);
    EXPECT_TRUE(watched_helper.ended_within(test_support::kHangDeadline)) << "the command's helper runs on";
    EXPECT_TRUE(watcher.ended_within(test_support::kHangDeadline));
    EXPECT_TRUE(reaped(group)) << "the watcher was left unreaped";
}

// The child's status taken by someone else (a library's stray waitpid of
// any child, say): the wait fails, yet the group's watcher is still killed
// and reaped, and what the command left in its group ends with it. The
// watcher once stayed, unreaped, for as long as the thread that spawned it.
TEST(Process, AFailedWaitStillEndsTheGroupAndReapsItsWatcher) {
    SpawnOptions options;
    options.argv = {"sh", "-c", "sleep 600 & echo $!; exec sleep 600"};
    options.new_process_group = true;
    options.group_ends_with_spawner = true;
    auto child = Process::spawn(options);
    ASSERT_TRUE(child) << child.error().message();
    std::string line;
    char c = 0;
    while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    const pid_t helper = std::atoi(line.c_str());
    ASSERT_GT(helper, 0) << line;
    const pid_t watcher = ::getpgid(child->pid());
    ASSERT_GT(watcher, 0);
    ASSERT_NE(watcher, child->pid());
    const test_support::Watched watched_watcher(watcher), watched_helper(helper);

    ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
    ASSERT_EQ(::waitpid(child->pid(), nullptr, 0), child->pid()) << "taken elsewhere";
    auto status = child->wait();
    EXPECT_FALSE(status) << "a status nobody could read";
    EXPECT_TRUE(watched_watcher.ended_within(test_support::kHangDeadline)) << "the watcher runs on";
    EXPECT_TRUE(watched_helper.ended_within(test_support::kHangDeadline)) << "the command's helper runs on";
    errno = 0;
    EXPECT_EQ(::waitpid(watcher, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "the watcher was left unreaped";
}

// An adopted child's end comes from its reaper (here the test itself, on
// the child's status pipe): as reported; unknown when the reaper ends
// without telling; and when the reaper says nothing at all, after a bounded
// wait, the reaper named silent and the child killed through its pidfd
// before it is given up (never left running where no signal reaches it).
// A reaper already known silent is not waited for: the killed child's end
// is seen through its pidfd.
TEST(Process, AnAdoptedChildsEndIsWaitedForNoLongerThanItsReaperIsHeardFrom) {
    enum class Reaper { Reports, EndsUntold, Silent, KnownSilent };
    struct Case {
        const char* name;
        Reaper reaper;
        bool killed_first;
        std::optional<int> code;
        bool silent;
    };
    const Case cases[] = {
        {"reported", Reaper::Reports, false, 7, false},
        {"reaper ended untold", Reaper::EndsUntold, false, std::nullopt, false},
        {"silent reaper of a killed child", Reaper::Silent, true, std::nullopt, true},
        {"silent reaper of a running child", Reaper::Silent, false, std::nullopt, true},
        {"reaper known silent, of a killed child", Reaper::KnownSilent, true, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions options;
        options.argv = {"sleep", "60"};
        auto real = Process::spawn(options);
        ASSERT_TRUE(real);
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        UniqueFd report(ends[1]);
        ForkedChild forked;
        forked.pid = real->pid();
        forked.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, real->pid(), 0u));
        forked.status_fd = ends[0];
        forked.reaper_silent = std::make_shared<std::atomic<bool>>(c.reaper == Reaper::KnownSilent);
        ASSERT_GE(forked.pidfd, 0);
        Process adopted = Process::adopt(forked);
        ChildSignal handle = adopted.signal_handle();
        if (c.reaper == Reaper::Reports) {
            const int raw = 7 << 8;  // the wait status of "exit 7"
            ASSERT_EQ(::write(report.get(), &raw, sizeof raw), static_cast<ssize_t>(sizeof raw));
        }
        if (c.reaper == Reaper::Reports || c.reaper == Reaper::EndsUntold) report.reset();
        if (c.killed_first) {
            ASSERT_TRUE(adopted.kill());
        }

        const auto waited_from = std::chrono::steady_clock::now();
        auto status = adopted.wait();
        ASSERT_TRUE(status) << status.error().message();
        if (c.reaper == Reaper::KnownSilent) {
            EXPECT_LT(std::chrono::steady_clock::now() - waited_from, kAdoptedReapLimit) << "its report was waited for";
        }
        EXPECT_EQ(status->code, c.code);
        EXPECT_FALSE(status->signal);
        EXPECT_EQ(adopted.reaper_silent(), c.silent);
        EXPECT_FALSE(handle.send(0)) << "an ended child is never signalled again";
        if (c.silent) {
            EXPECT_EQ(real->wait()->signal, SIGKILL) << "killed before it was given up";
        }
    }
}

}  // namespace
}  // namespace vorn::host
