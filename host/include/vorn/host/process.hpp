// Process: one child started from an argument vector (posix_spawnp, never a
// shell). Pipes are created close-on-exec and the child inherits no other
// descriptor of ours (not the listening socket, not another child's pipe); its
// signal mask and dispositions are the defaults. run_command captures standard
// output and standard error together with poll, so a child filling one pipe
// while we read the other can never deadlock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/core/error.hpp"

namespace vorn::host {

// How one of the child's standard streams is connected.
enum class Stdio { Null, Pipe, Inherit };

struct SpawnOptions {
    // argv[0] is looked up on the PATH of the child's environment (the
    // parent's when `env` is not given), as posix_spawnp does.
    std::vector<std::string> argv;
    // Working directory of the child; the parent's when empty.
    std::optional<std::filesystem::path> cwd;
    // The whole environment ("NAME=value"); the parent's when not given.
    std::optional<std::vector<std::string>> env;
    // Variables set on top of that environment (replacing equal names).
    std::vector<std::pair<std::string, std::string>> env_add;
    Stdio stdin_mode = Stdio::Null;
    Stdio stdout_mode = Stdio::Pipe;
    Stdio stderr_mode = Stdio::Pipe;
    // Descriptors of ours handed to the child as 3, 4, ... in this order
    // (each stays ours as well); every other descriptor above 2 is closed.
    std::vector<int> pass_fds;
    // The child starts a process group of its own, killed whole before the
    // child is reaped: processes it started end with it (unless they left
    // the group, with a session of their own, say).
    bool new_process_group = false;
    // With new_process_group: the group is also killed whole when the thread
    // that spawned the child ends, however it ends (the process killed
    // outright included), by a watcher that leads the group (a small
    // program installed beside the module, see group_watcher.hpp), so the
    // group's id is not the child's pid. That thread must wait for the
    // child. A watcher that cannot be started is the spawn's error (Other,
    // naming where it was looked for when it is missing).
    bool group_ends_with_spawner = false;
};

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;
    bool success() const { return code && *code == 0; }
};

// How a child ended, as the worker's texts say it: "exit status 1", "killed
// by signal 9", or "how is not known" for a status that holds neither.
std::string exit_status_text(const ExitStatus& status);

// A signal for one child that any thread may send at any time: once the
// child has been reaped it is never sent, so a pid reused by another process
// is never hit. Reaping waits for the child's end without reaping first
// (WNOWAIT) and reaps under the same lock as this check.
class ChildSignal {
public:
    ChildSignal() = default;
    // Sends `signal_number` when the child has not been reaped yet; false otherwise.
    bool send(int signal_number) const;
    // Ends the child and everything below it (end_process_tree) when it has
    // not been reaped yet, on purpose: its end is no crash. False when it
    // had been reaped.
    bool end_tree() const;
    // Whether the child was ended by end_tree.
    bool ended_on_purpose() const;

private:
    friend class Process;
    struct Slot;
    pid_t pid_ = -1;
    std::shared_ptr<Slot> slot_;
};

// How long a forked child's reaper may take to report the child's end once
// it has been killed: a reaper that takes longer is stopped or wedged.
inline constexpr std::chrono::seconds kAdoptedReapLimit{3};

// A child that a process of ours forked and reaps (a fork server). Every
// descriptor here is handed over to the Process that adopts it.
struct ForkedChild {
    pid_t pid = -1;
    // Refers to that very process: a signal sent through it never reaches
    // another process given the same pid later.
    int pidfd = -1;
    // Its reaper writes the raw wait status here (4 bytes, native order) and
    // closes it; an end without them is an end whose status is unknown.
    int status_fd = -1;
    int stdin_fd = -1;   // ours to write, -1 for none
    int stdout_fd = -1;  // ours to read, -1 for none
    // Set once its reaper is known to be stopped or wedged: the child's end
    // is then taken from its pidfd (which shows it to any process), and the
    // report that will not come is not waited for.
    std::shared_ptr<const std::atomic<bool>> reaper_silent;
};

// A running (or reaped) child. Move-only; the destructor kills a child that
// is still running and reaps it, so no zombie is ever left behind.
class Process {
public:
    // Errors are VornError::io with the errno of the failed spawn (a program
    // not found gives ENOENT).
    static Result<Process> spawn(const SpawnOptions& options);
    // A child forked and reaped by another process of ours, driven like one
    // of our own: kill, wait and signal handles act through its pidfd and
    // its status descriptor.
    static Process adopt(ForkedChild child);

    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    pid_t pid() const { return pid_; }
    // Our ends of the pipes, -1 when that stream is not piped. Owned by the
    // Process; close_stdin() closes ours so the child sees end of input.
    int stdin_fd() const { return stdin_fd_; }
    int stdout_fd() const { return stdout_fd_; }
    int stderr_fd() const { return stderr_fd_; }
    void close_stdin();

    // Sends a signal (SIGKILL by default); a child already reaped is no error.
    Status kill(int signal_number = 9);
    // Blocks until the child ends; later calls return the same status. An
    // adopted child's end is waited for a bounded time: its reaper reports
    // it within kAdoptedReapLimit, or the child is killed (through its
    // pidfd) and its report waited for as long again; a reaper silent even
    // then is stopped, wedged or slow (reaper_silent() says so from then
    // on), and the child, dead by then, counts as ended, how is not known.
    // Once its reaper is known silent, its end is seen through its pidfd.
    Result<ExitStatus> wait();
    // The status when the child has ended, nothing while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    // The status once the child has ended, waited for at most `timeout`.
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
    // A handle that signals this child from another thread, safely.
    ChildSignal signal_handle() const;
    // Whether an adopted child's end was counted without its reaper's
    // report: the reaper did not report the killed child's end in time, or
    // was known silent already. Whoever holds the reaper retires it.
    bool reaper_silent() const { return reaper_silent_; }

private:
    Process() = default;
    void release();
    Result<std::optional<ExitStatus>> reap(bool block);
    // Before the reap: the group killed, its watcher killed and reaped; a
    // group the child leads only while it is not `child_reaped` elsewhere.
    void end_group(bool child_reaped);
    // wait() of an adopted child.
    Result<ExitStatus> wait_reported();

    // An adopted child's status from its reaper, waited for up to
    // `timeout_ms`; its end alone (from its pidfd) once its reaper is known
    // silent.
    Result<std::optional<ExitStatus>> read_status(int timeout_ms);
    // An adopted child counted as ended without its reaper's report.
    ExitStatus ended_unreported();

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    int status_fd_ = -1;  // adopted children only
    pid_t group_ = -1;  // the process group killed whole before the reap
    bool killed_ = false;         // a SIGKILL was sent (or found it gone)
    bool reaper_silent_ = false;  // adopted children only
    std::shared_ptr<const std::atomic<bool>> reaper_known_silent_;  // adopted children only
    pid_t group_watcher_ = -1;  // reaped with the child
    std::optional<ExitStatus> status_;
    std::shared_ptr<ChildSignal::Slot> slot_;
};

// The children of `pid` (of every thread of it): a snapshot.
std::vector<pid_t> children_of(pid_t pid);

// Ends `pid` and every process below it in its session: each is stopped
// before its children are listed, so none starts another unseen, then all are
// killed, every signal through a pidfd (`root_pidfd` for `pid` itself when
// given). A process that started a session of its own (setsid), and what
// runs below it, is left alone. `pid` must not be reaped meanwhile: a child
// of ours, or one whose reaper we hold.
void end_process_tree(pid_t pid, int root_pidfd = -1);

struct CommandOutput {
    ExitStatus status;
    std::string stdout_text;  // raw bytes
    std::string stderr_text;  // raw bytes
    // The time-out ran out and the child was killed (status holds SIGKILL).
    bool timed_out = false;
};

// How long run_command still reads a command's streams once the command
// itself has exited. What it wrote before its exit is in the pipes by then
// and read at once; the grace only lets a process it started finish a last
// line. A process it left running in the background with its streams
// (`( sleep 15 ) &` in a pip call) is not waited for: once the grace has
// passed the command is reaped, which ends its group when it has one.
inline constexpr std::chrono::milliseconds kStreamGraceAfterExit{1000};

// Told, once run_command's command runs, of a handle that signals it from
// any thread (a build's stop keeps it to kill the command); false has the
// command killed at once.
using CommandStarted = std::function<bool(ChildSignal)>;

// Runs a command to its end with standard input empty, capturing standard
// output and standard error (the modes in `options` are overridden) until
// both close, or for kStreamGraceAfterExit once the command has exited (a
// command killed by SIGKILL gets no grace: what it wrote is read, nothing
// more is waited for). A failure to start is the spawn error; the child's
// own failure is in `status`.
Result<CommandOutput> run_command(SpawnOptions options);
// The same with a time-out: a child still running when it ends is killed and
// reaped, and what it wrote so far is returned with `timed_out` set.
Result<CommandOutput> run_command(SpawnOptions options, std::optional<std::chrono::milliseconds> timeout,
                                  const CommandStarted& started = {});

}  // namespace vorn::host
