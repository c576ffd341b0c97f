// The watcher of a group that ends with its spawner (a build's commands):
// a program of its own that holds nothing of its spawner's memory, however
// much the spawner holds and rewrites, and that ends the group when the
// spawner is killed by its pid, with its whole group, or was gone before
// the watcher could tie itself to it. That the group is gone once its
// command is waited for is in process_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "common/hang_deadline.hpp"
#include "common/watched_process.hpp"
#include "group_watcher.hpp"
#include "vorn/host/process.hpp"

namespace vorn::host {
namespace {

using namespace std::chrono_literals;
using test_support::Watched;

SpawnOptions ends_with_spawner(std::vector<std::string> argv) {
    SpawnOptions options;
    options.argv = std::move(argv);
    options.new_process_group = true;
    options.group_ends_with_spawner = true;
    return options;
}

// Private_Clean + Private_Dirty of `pid`, in KiB; -1 when unreadable.
long private_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    long total = -1;
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Private_Clean:") && !line.starts_with("Private_Dirty:")) continue;
        std::istringstream fields(line.substr(line.find(':') + 1));
        long kib = 0;
        fields >> kib;
        total = (total < 0 ? 0 : total) + kib;
    }
    return total;
}

// A forked watcher shared the spawner's pages, and each page the spawner
// rewrote afterwards left the old copy to the watcher alone: beside a
// worker rewriting 512 MiB it held 512 MiB of its own.
TEST(GroupWatcher, HoldsAFewMiBWhileItsSpawnerRewritesALargeBuffer) {
    constexpr std::size_t kBuffer = std::size_t{256} << 20;
    constexpr std::size_t kPage = 4096;
    constexpr long kFewMiB = 8 * 1024;
    struct Mapping {
        void* at = ::mmap(nullptr, kBuffer, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ~Mapping() {
            if (at != MAP_FAILED) ::munmap(at, kBuffer);
        }
    } mapped;
    ASSERT_NE(mapped.at, MAP_FAILED);
    auto* buffer = static_cast<unsigned char*>(mapped.at);
    std::memset(buffer, 1, kBuffer);
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    std::thread rewriter([&] {
        while (!stop) {
            for (std::size_t at = 0; at < kBuffer && !stop; at += kPage) ++buffer[at];
            ++passes;
        }
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Join() {
            stop = true;
            thread.join();
        }
    } join{stop, rewriter};

    auto child = Process::spawn(ends_with_spawner({"sleep", "600"}));
    ASSERT_TRUE(child) << child.error().message();
    const pid_t watcher = ::getpgid(child->pid());
    ASSERT_GT(watcher, 0);
    ASSERT_NE(watcher, child->pid());
    // Every page rewritten twice since the watcher started.
    const int from = passes.load();
    const auto deadline = std::chrono::steady_clock::now() + test_support::kHangDeadline;
    while (passes.load() < from + 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_GE(passes.load(), from + 2);
    const long held = private_kib(watcher);
    ASSERT_GE(held, 0) << "no smaps_rollup for the watcher " << watcher;
    EXPECT_LT(held, kFewMiB) << "the watcher holds " << held << " KiB of its own";
    ASSERT_TRUE(child->kill(SIGKILL));
    EXPECT_EQ(child->wait()->signal, SIGKILL);
}

// The state letter of `pid` ('S', 'R', 'Z', ...), or 0 once it is gone.
char state_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::ostringstream read;
    read << in.rdbuf();
    const std::string stat = read.str();
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

// Reads `fd` until a whole line has come (or its end): the line, without its "\n".
std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

// A build command may signal its own group (a script's `kill 0` to end its
// helpers) and live on, ignoring the signal itself: the watcher that leads
// the group took any SIGTERM for its spawner's end and killed the whole
// group. Only the spawner's end ends it; a signal from one of the group is
// ignored, the tie's own signal included. Once the command has sent it, the
// watcher is waited for until it sleeps again (it ignored the signal) or is
// gone (it ended the group): a signal it takes wakes it at once, so a
// sleeping watcher is one that has already decided.
TEST(GroupWatcher, ASignalFromItsOwnGroupEndsNothing) {
    for (const int sig : {SIGTERM, SIGHUP, SIGINT, group_watcher_tie_signal()}) {
        const std::string number = std::to_string(sig);
        SCOPED_TRACE("signal " + number);
        SpawnOptions options = ends_with_spawner(
            {"sh", "-c", "trap '' " + number + "; kill -" + number + " 0; echo sent; read -r go; echo alive"});
        options.stdin_mode = Stdio::Pipe;
        auto command = Process::spawn(options);
        ASSERT_TRUE(command) << command.error().message();
        const pid_t watcher = ::getpgid(command->pid());
        ASSERT_GT(watcher, 0);
        const Watched watched(watcher);
        ASSERT_EQ(read_line(command->stdout_fd()), "sent");
        const auto deadline = std::chrono::steady_clock::now() + test_support::kHangDeadline;
        char state = state_of(watcher);
        while (state != 'S' && state != '\0' && state != 'Z' && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
            state = state_of(watcher);
        }
        ASSERT_EQ(state, 'S') << "the watcher took its group's signal for its spawner's end";
        ASSERT_FALSE(watched.ended());
        ASSERT_EQ(::write(command->stdin_fd(), "go\n", 3), 3);
        EXPECT_EQ(read_line(command->stdout_fd()), "alive");
        auto status = command->wait();
        ASSERT_TRUE(status) << status.error().message();
        EXPECT_TRUE(status->success()) << exit_status_text(*status);
        EXPECT_TRUE(watched.ended_within(test_support::kHangDeadline)) << "the watcher outlived its command's reap";
    }
}

// A spawner of its own (forked from the test, as a worker is a process of
// its own) starts a command that starts a helper, both of which would run
// ten minutes; the spawner is then killed outright. Its watcher ends the
// command's group, helper included.
TEST(GroupWatcher, EndsTheGroupWhenItsSpawnerIsKilled) {
    struct Case {
        const char* name;
        bool whole_group;
    };
    for (const Case& c : {Case{"by its pid", false}, Case{"with its whole group", true}}) {
        SCOPED_TRACE(c.name);
        int pids[2];
        ASSERT_EQ(::pipe2(pids, O_CLOEXEC), 0);
        const pid_t spawner = ::fork();
        ASSERT_GE(spawner, 0);
        if (spawner == 0) {
            // A group of its own, as a worker started from a shell has.
            ::setpgid(0, 0);
            ::dup2(pids[1], 1);
            SpawnOptions options = ends_with_spawner({"sh", "-c", "sleep 600 & echo $$ $!; exec sleep 600"});
            options.stdout_mode = Stdio::Inherit;
            auto command = Process::spawn(options);
            if (command) (void)command->wait();
            ::_exit(command ? 0 : 1);
        }
        ::close(pids[1]);
        struct Reap {
            pid_t pid;
            ~Reap() {
                if (pid <= 0) return;
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        } reap{spawner};
        std::string text;
        char buf[256];
        for (ssize_t n; text.find('\n') == std::string::npos && (n = ::read(pids[0], buf, sizeof buf)) > 0;) {
            text.append(buf, static_cast<std::size_t>(n));
        }
        ::close(pids[0]);
        std::istringstream line(text);
        pid_t command = 0, helper = 0;
        line >> command >> helper;
        ASSERT_GT(helper, 0) << text;
        const pid_t group = ::getpgid(command);
        ASSERT_GT(group, 0);
        const Watched watched_command(command), watched_helper(helper), watcher(group);
        ASSERT_TRUE(watcher.watching());

        ASSERT_EQ(c.whole_group ? ::kill(-spawner, SIGKILL) : ::kill(spawner, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(spawner, &status, 0), spawner);
        reap.pid = -1;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        // However long a loaded machine takes; they would run 600 s.
        EXPECT_TRUE(watched_command.ended_within(test_support::kHangDeadline)) << "the command runs on";
        EXPECT_TRUE(watched_helper.ended_within(test_support::kHangDeadline)) << "the command's helper runs on";
        EXPECT_TRUE(watcher.ended_within(test_support::kHangDeadline)) << "the watcher runs on";
    }
}

// The tie is to the spawning thread: a thread that ends while the worker
// runs on (its command handed over, against the rule that it waits) takes
// the group with it all the same. The kernel sends the tie's signal as from
// the spawner's process, whichever of its threads ended. The thread ends
// only once the watcher sleeps, tied: a thread that ended before the tie
// would leave no signal to come (the watcher's parent is still the same
// process), which the rule that a spawning thread waits for its command
// rules out.
TEST(GroupWatcher, EndsTheGroupWhenTheSpawningThreadEnds) {
    std::optional<Result<Process>> spawned;
    std::thread spawner([&] {
        spawned.emplace(Process::spawn(ends_with_spawner({"sleep", "600"})));
        if (!*spawned) return;
        const pid_t watcher = ::getpgid((*spawned)->pid());
        const auto deadline = std::chrono::steady_clock::now() + test_support::kHangDeadline;
        while (state_of(watcher) != 'S' && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
    });
    spawner.join();
    ASSERT_TRUE(spawned && *spawned) << spawned->error().message();
    Process& command = **spawned;
    const Watched watched(command.pid());
    const bool ended = watched.ended_within(test_support::kHangDeadline);
    EXPECT_TRUE(ended) << "the command outlived the thread that started it";
    // It would run 600 s: ended here whatever happened.
    if (!ended) {
        ASSERT_TRUE(command.kill(SIGKILL));
    }
    auto status = command.wait();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->signal, SIGKILL);
}

// A spawner gone before its watcher tied itself to it would never send the
// signal: the watcher, finding another parent than the one it was told of,
// ends its group at once. Its spawner is this test, named wrongly (a pid
// that is not its parent's), which is what it finds when the real one has
// ended and it was re-parented.
TEST(GroupWatcher, EndsItsGroupAtOnceWhenItsSpawnerEndedBeforeTheTie) {
    auto program = group_watcher_program();
    ASSERT_TRUE(program) << program.error().message();
    struct Case {
        const char* name;
        pid_t named_spawner;
        bool ends_at_once;
    };
    for (const Case& c : {Case{"another parent", ::getppid(), true}, Case{"its parent", ::getpid(), false}}) {
        SCOPED_TRACE(c.name);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        std::string path = program->string();
        std::string named = std::to_string(c.named_spawner);
        char* argv[] = {path.data(), named.data(), nullptr};
        char* envp[] = {nullptr};
        pid_t watcher = -1;
        ASSERT_EQ(::posix_spawn(&watcher, path.c_str(), nullptr, &attr, argv, envp), 0);
        posix_spawnattr_destroy(&attr);
        const Watched watched(watcher);
        // Long enough for a loaded machine to start it; it would wait for
        // this test's end.
        const bool ended = watched.ended_within(c.ends_at_once ? test_support::kHangDeadline : 1s);
        EXPECT_EQ(ended, c.ends_at_once);
        if (!ended) ::kill(watcher, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(watcher, &status, 0), watcher);
        // Ended by its own kill of its group.
        if (ended) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        }
    }
}

}  // namespace
}  // namespace vorn::host
