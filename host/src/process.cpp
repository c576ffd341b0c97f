#include "vorn/host/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include "group_watcher.hpp"
#include "spawn_setup.hpp"
#include "vorn/core/mutex.hpp"
#include "vorn/core/unique_fd.hpp"

extern char** environ;

namespace vorn::host {
namespace {

VornError errno_error(int err) { return VornError::io(std::error_code(err, std::generic_category())); }

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// A group's watcher until the child's Process holds it: killed and reaped
// when the spawn fails.
struct GroupWatcher {
    pid_t pid = -1;
    GroupWatcher() = default;
    GroupWatcher(const GroupWatcher&) = delete;
    GroupWatcher& operator=(const GroupWatcher&) = delete;
    ~GroupWatcher() {
        if (pid <= 0) return;
        (void)::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
};

// A pipe whose both ends are close-on-exec: only the dup2 of the spawn file
// actions hands an end to the child, so no other child ever inherits it.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    ~Pipe() {
        close_fd(read_end);
        close_fd(write_end);
    }
};

// Moves a descriptor above the standard three: when one of those is closed
// in this process a new pipe can land there, and the child's dup2 onto 0, 1
// and 2 would then overwrite one end with another.
Status above_stdio(int& fd) {
    if (fd > 2) return {};
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(errno_error(errno));
    ::close(fd);
    fd = moved;
    return {};
}

Status open_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_error(errno));
    p.read_end = fds[0];
    p.write_end = fds[1];
    VORN_CHECK(above_stdio(p.read_end));
    VORN_CHECK(above_stdio(p.write_end));
    return {};
}

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The child's environment: the given one (or ours), with `env_add` replacing
// entries of the same name.
std::vector<std::string> child_environment(const SpawnOptions& options) {
    std::vector<std::string> env;
    if (options.env) {
        env = *options.env;
    } else {
        for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    }
    for (const auto& [name, value] : options.env_add) {
        std::string entry = name + "=" + value;
        bool replaced = false;
        for (auto& existing : env) {
            if (name_of(existing) == name) {
                existing = entry;
                replaced = true;
            }
        }
        if (!replaced) env.push_back(std::move(entry));
    }
    return env;
}

bool changes_path(const SpawnOptions& options) {
    if (options.env) return true;
    for (const auto& [name, value] : options.env_add) {
        if (name == "PATH") return true;
    }
    return false;
}

// posix_spawnp searches the parent's PATH; when the child gets its own PATH the
// program is looked up there instead, the way a shell would for that child.
Result<std::string> resolve_on_path(const std::string& program, const std::vector<std::string>& env) {
    if (program.find('/') != std::string::npos) return program;
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& entry : env) {
        if (name_of(entry) == "PATH") path = entry.substr(5);
    }
    int last_error = ENOENT;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        struct stat st{};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            last_error = EACCES;
        }
        start = end + 1;
    }
    return std::unexpected(errno_error(last_error));
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

ExitStatus decode_status(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
    return s;
}

// The C library of older systems has no wrapper for it.
int pidfd_send_signal(int pidfd, int signal_number) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0u));
}

}  // namespace

struct ChildSignal::Slot {
    Slot() = default;
    explicit Slot(int fd) : pidfd(fd) {}
    ~Slot() {
        if (pidfd >= 0) ::close(pidfd);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // Sends under the lock: a child of ours is never signalled once reaped.
    int signal(pid_t pid, int signal_number) VORN_REQUIRES(mutex) {
        if (reaped) return ESRCH;
        int rc = pidfd >= 0 ? pidfd_send_signal(pidfd, signal_number) : ::kill(pid, signal_number);
        return rc == 0 ? 0 : errno;
    }

    Mutex mutex;
    bool reaped VORN_GUARDED_BY(mutex) = false;
    bool on_purpose VORN_GUARDED_BY(mutex) = false;
    const int pidfd = -1;  // an adopted child's
};

std::string exit_status_text(const ExitStatus& status) {
    if (status.signal) return "killed by signal " + std::to_string(*status.signal);
    if (status.code) return "exit status " + std::to_string(*status.code);
    return "how is not known";
}

bool ChildSignal::send(int signal_number) const {
    if (!slot_ || pid_ <= 0) return false;
    MutexLock lock(slot_->mutex);
    return slot_->signal(pid_, signal_number) == 0;
}

bool ChildSignal::end_tree() const {
    if (!slot_ || pid_ <= 0) return false;
    MutexLock lock(slot_->mutex);
    if (slot_->reaped) return false;
    slot_->on_purpose = true;
    end_process_tree(pid_, slot_->pidfd);
    return true;
}

bool ChildSignal::ended_on_purpose() const {
    if (!slot_) return false;
    MutexLock lock(slot_->mutex);
    return slot_->on_purpose;
}

Result<Process> Process::spawn(const SpawnOptions& options) {
    if (options.argv.empty() || options.argv[0].empty()) return std::unexpected(errno_error(ENOENT));

    std::vector<std::string> env = child_environment(options);
    std::vector<std::string> argv = options.argv;
    bool search_ourselves = changes_path(options);
    std::string program = argv[0];
    if (search_ourselves) {
        VORN_TRY(program, resolve_on_path(argv[0], env));
    }

    // A group that ends with its spawner is led by its watcher, started
    // before the command so that nothing of the group ever runs unwatched.
    GroupWatcher watcher;
    if (options.new_process_group && options.group_ends_with_spawner) {
        VORN_TRY(watcher.pid, start_group_watcher());
    }

    Pipe in, out, err;
    if (options.stdin_mode == Stdio::Pipe) VORN_CHECK(open_pipe(in));
    if (options.stdout_mode == Stdio::Pipe) VORN_CHECK(open_pipe(out));
    if (options.stderr_mode == Stdio::Pipe) VORN_CHECK(open_pipe(err));

    SpawnSetup setup;
    VORN_CHECK(setup.init());

    auto* fa = &setup.actions;
    auto connect = [&](Stdio mode, int target, int pipe_end) -> int {
        switch (mode) {
            case Stdio::Null:
                return posix_spawn_file_actions_addopen(fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                                        0);
            case Stdio::Pipe:
                return posix_spawn_file_actions_adddup2(fa, pipe_end, target);
            case Stdio::Inherit:
                return 0;
        }
        return EINVAL;
    };
    for (int rc : {connect(options.stdin_mode, 0, in.read_end), connect(options.stdout_mode, 1, out.write_end),
                   connect(options.stderr_mode, 2, err.write_end)}) {
        if (rc != 0) return std::unexpected(errno_error(rc));
    }
    // A passed descriptor is first copied above every target, so that no
    // dup2 lands on a descriptor another one still has to be read from, and
    // a dup2 onto itself (which would keep its close-on-exec flag) never happens.
    const int first_free = 3 + static_cast<int>(options.pass_fds.size());
    std::vector<UniqueFd> passed;
    for (std::size_t i = 0; i < options.pass_fds.size(); ++i) {
        int copy = ::fcntl(options.pass_fds[i], F_DUPFD_CLOEXEC, first_free);
        if (copy < 0) return std::unexpected(errno_error(errno));
        passed.emplace_back(copy);
        if (int rc = posix_spawn_file_actions_adddup2(fa, copy, 3 + static_cast<int>(i)); rc != 0)
            return std::unexpected(errno_error(rc));
    }
    // Whatever is not close-on-exec (a descriptor opened by a library without
    // O_CLOEXEC, a socket accepted elsewhere) is closed before exec all the same.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(fa, first_free); rc != 0)
        return std::unexpected(errno_error(rc));
    if (options.cwd && !options.cwd->empty()) {
        if (int rc = posix_spawn_file_actions_addchdir_np(fa, options.cwd->c_str()); rc != 0) {
            return std::unexpected(errno_error(rc));
        }
    }

    // Every signal a program can handle goes back to its default; the C
    // library's own real-time signals (between 31 and SIGRTMIN) stay its own.
    sigset_t empty_mask, all_signals;
    sigemptyset(&empty_mask);
    sigemptyset(&all_signals);
    for (int sig = 1; sig < 32; ++sig) sigaddset(&all_signals, sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&all_signals, sig);
    posix_spawnattr_setsigmask(&setup.attr, &empty_mask);
    posix_spawnattr_setsigdefault(&setup.attr, &all_signals);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_process_group) {
        posix_spawnattr_setpgroup(&setup.attr, watcher.pid > 0 ? watcher.pid : 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&setup.attr, flags);

    auto argv_c = c_strings(argv);
    auto env_c = c_strings(env);
    pid_t pid = -1;
    int rc = search_ourselves ? posix_spawn(&pid, program.c_str(), fa, &setup.attr, argv_c.data(), env_c.data())
                              : posix_spawnp(&pid, program.c_str(), fa, &setup.attr, argv_c.data(), env_c.data());
    if (rc != 0) return std::unexpected(errno_error(rc));

    Process p;
    p.pid_ = pid;
    if (options.new_process_group) p.group_ = watcher.pid > 0 ? watcher.pid : pid;
    p.slot_ = std::make_shared<ChildSignal::Slot>();
    std::swap(p.stdin_fd_, in.write_end);
    std::swap(p.stdout_fd_, out.read_end);
    std::swap(p.stderr_fd_, err.read_end);
    p.group_watcher_ = std::exchange(watcher.pid, -1);
    return p;
}

Process Process::adopt(ForkedChild child) {
    Process p;
    p.pid_ = child.pid;
    p.slot_ = std::make_shared<ChildSignal::Slot>(child.pidfd);
    p.status_fd_ = child.status_fd;
    p.stdin_fd_ = child.stdin_fd;
    p.stdout_fd_ = child.stdout_fd;
    p.reaper_known_silent_ = std::move(child.reaper_silent);
    return p;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      status_fd_(std::exchange(other.status_fd_, -1)),
      group_(std::exchange(other.group_, -1)),
      killed_(std::exchange(other.killed_, false)),
      reaper_silent_(std::exchange(other.reaper_silent_, false)),
      reaper_known_silent_(std::move(other.reaper_known_silent_)),
      group_watcher_(std::exchange(other.group_watcher_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      slot_(std::move(other.slot_)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        stdin_fd_ = std::exchange(other.stdin_fd_, -1);
        stdout_fd_ = std::exchange(other.stdout_fd_, -1);
        stderr_fd_ = std::exchange(other.stderr_fd_, -1);
        status_fd_ = std::exchange(other.status_fd_, -1);
        group_ = std::exchange(other.group_, -1);
        killed_ = std::exchange(other.killed_, false);
        reaper_silent_ = std::exchange(other.reaper_silent_, false);
        reaper_known_silent_ = std::move(other.reaper_known_silent_);
        group_watcher_ = std::exchange(other.group_watcher_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
        slot_ = std::move(other.slot_);
    }
    return *this;
}

Process::~Process() { release(); }

void Process::release() {
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    if (pid_ > 0 && !status_) {
        (void)kill(SIGKILL);
        // A forked child's status comes from its reaper, which may be stopped
        // or gone: wait() waits for it a while, not for ever (the child is
        // dead either way, and its pidfd never reaches a newcomer).
        (void)wait();
    }
    close_fd(status_fd_);
    pid_ = -1;
    status_.reset();
    slot_.reset();
}

void Process::close_stdin() { close_fd(stdin_fd_); }

Status Process::kill(int signal_number) {
    if (pid_ <= 0 || status_) return {};
    MutexLock lock(slot_->mutex);
    if (int err = slot_->signal(pid_, signal_number); err != 0 && err != ESRCH) {
        return std::unexpected(errno_error(err));
    }
    if (signal_number == SIGKILL) killed_ = true;
    return {};
}

ChildSignal Process::signal_handle() const {
    ChildSignal handle;
    handle.pid_ = pid_;
    handle.slot_ = slot_;
    return handle;
}

// Waits (blocking or not) until the child has ended without reaping it, so
// its pid stays ours while a ChildSignal may still be sent; then reaps it
// under the slot's lock.
Result<std::optional<ExitStatus>> Process::reap(bool block) {
    if (status_) return status_;
    if (pid_ <= 0) return std::unexpected(errno_error(ECHILD));
    if (status_fd_ >= 0) {
        if (!block) return read_status(0);
        VORN_TRY(ExitStatus reported, wait_reported());
        return std::optional<ExitStatus>(reported);
    }
    siginfo_t info{};
    int wait_error = 0;
    for (;;) {
        info.si_pid = 0;
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == 0) break;
        if (errno != EINTR) {
            wait_error = errno;
            break;
        }
    }
    if (wait_error == 0 && info.si_pid == 0) return std::optional<ExitStatus>{};
    MutexLock lock(slot_->mutex);
    // Reaped by someone else (ECHILD): its pid may be another's already, so
    // it is never signalled again, nor its group by that id.
    if (wait_error == ECHILD) slot_->reaped = true;
    // On every way out, a failed look included: the watcher and what is
    // left of the group never outlive the reap.
    end_group(slot_->reaped);
    if (wait_error != 0) return std::unexpected(errno_error(wait_error));
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0) {
        if (errno != EINTR) {
            const int err = errno;
            if (err == ECHILD) slot_->reaped = true;
            return std::unexpected(errno_error(err));
        }
    }
    slot_->reaped = true;
    status_ = decode_status(raw);
    return status_;
}

// Kills the child's group, and its watcher, which it then reaps; before the
// child's own reap, whatever the look at the child found. Until the reap of
// the group's leader the group's id is not free, so the group is still the
// one started with the child: what it started ends with it. A group the
// watcher leads is so until the watcher's reap here; one the child leads
// itself only while the child is not known to have been reaped.
void Process::end_group(bool child_reaped) {
    if (group_watcher_ > 0) {
        // The watcher leads the group and is not reaped yet: the id is the group's.
        (void)::kill(-group_, SIGKILL);
        // Killed by its pid too, should it have failed to join its group.
        (void)::kill(group_watcher_, SIGKILL);
        while (::waitpid(group_watcher_, nullptr, 0) < 0 && errno == EINTR) {
        }
        group_watcher_ = -1;
    } else if (group_ > 0 && !child_reaped) {
        (void)::kill(-group_, SIGKILL);
    }
}

// An adopted child: its reaper's report. The pidfd stays open with the
// slot, so signals sent after the end reach nothing. A reaper known to be
// silent will not report: the child's own end, which its pidfd shows to any
// process, is then enough.
Result<std::optional<ExitStatus>> Process::read_status(int timeout_ms) {
    const bool own_end = reaper_known_silent_ && reaper_known_silent_->load() && slot_->pidfd >= 0;
    std::array<pollfd, 2> ready{pollfd{status_fd_, POLLIN, 0}, pollfd{own_end ? slot_->pidfd : -1, POLLIN, 0}};
    for (;;) {
        int n = ::poll(ready.data(), ready.size(), timeout_ms);
        if (n > 0) break;
        if (n == 0) return std::optional<ExitStatus>{};
        if (errno != EINTR) return std::unexpected(errno_error(errno));
    }
    if (ready[0].revents == 0) return std::optional<ExitStatus>(ended_unreported());
    int raw = 0;
    std::size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = ::read(status_fd_, reinterpret_cast<char*>(&raw) + got, sizeof raw - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return std::unexpected(errno_error(errno));
        }
    }
    MutexLock lock(slot_->mutex);
    slot_->reaped = true;
    close_fd(status_fd_);
    // Its reaper ended before it could tell: the child has ended with it
    // (it dies with its parent), how is not known.
    status_ = got == sizeof raw ? decode_status(raw) : ExitStatus{};
    return status_;
}

ExitStatus Process::ended_unreported() {
    reaper_silent_ = true;
    {
        MutexLock lock(slot_->mutex);
        slot_->reaped = true;
    }
    close_fd(status_fd_);
    status_ = ExitStatus{};
    return *status_;
}

// An adopted child: its reaper's report, waited for a bounded time. A report
// that does not come while the child may still run is not the reaper's
// fault: the child is killed and the report waited for again. After a kill
// only the reaper can keep it back: it is stopped, wedged or slow, and the
// child counts as ended (its reaper's other children are not touched).
Result<ExitStatus> Process::wait_reported() {
    const int limit = static_cast<int>(std::chrono::milliseconds(kAdoptedReapLimit).count());
    for (;;) {
        VORN_TRY(std::optional<ExitStatus> ended, read_status(limit));
        if (ended) return *ended;
        if (killed_) break;
        VORN_CHECK(kill(SIGKILL));
    }
    return ended_unreported();
}

Result<ExitStatus> Process::wait() {
    VORN_TRY(std::optional<ExitStatus> ended, reap(true));
    return *ended;
}

Result<std::optional<ExitStatus>> Process::try_wait() { return reap(false); }

Result<std::optional<ExitStatus>> Process::wait_for(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (pid_ <= 0) return std::unexpected(errno_error(ECHILD));
    if (status_fd_ >= 0) return read_status(static_cast<int>(std::max<std::int64_t>(0, timeout.count())));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        VORN_TRY(std::optional<ExitStatus> ended, reap(false));
        if (ended || std::chrono::steady_clock::now() >= deadline) return ended;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

Result<CommandOutput> run_command(SpawnOptions options) { return run_command(std::move(options), std::nullopt); }

Result<CommandOutput> run_command(SpawnOptions options, std::optional<std::chrono::milliseconds> timeout,
                                  const CommandStarted& started) {
    options.stdin_mode = Stdio::Null;
    options.stdout_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Pipe;
    VORN_TRY(Process child, Process::spawn(options));
    if (started && !started(child.signal_handle())) (void)child.kill(SIGKILL);

    using Clock = std::chrono::steady_clock;
    const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
    // The command's own end is watched beside its streams, which a process
    // it started may hold long after it (the child is ours and unreaped, so
    // its pid is its own). A kernel without pidfds has it looked for in
    // slices.
    const UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0u)));
    constexpr int kExitCheckMs = 50;
    std::optional<Clock::time_point> grace_end;
    CommandOutput result;
    struct Stream {
        int fd;
        std::string* sink;
        bool open = true;
    };
    Stream streams[2] = {{child.stdout_fd(), &result.stdout_text}, {child.stderr_fd(), &result.stderr_text}};
    char buffer[65536];
    while (streams[0].open || streams[1].open) {
        pollfd fds[3];
        nfds_t count = 0;
        Stream* which[2];
        for (auto& s : streams) {
            if (!s.open) continue;
            fds[count] = {s.fd, POLLIN, 0};
            which[count++] = &s;
        }
        const nfds_t stream_count = count;
        const bool watch_exit = !grace_end && exit_fd.valid();
        if (watch_exit) fds[count++] = {exit_fd.get(), POLLIN, 0};

        const auto now = Clock::now();
        long long wait_ms = -1;
        auto at_most = [&wait_ms](long long ms) { wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms); };
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count();
            if (left <= 0) {
                // A command that has exited is no time-out, whatever holds its streams.
                result.timed_out = !grace_end;
                break;
            }
            at_most(left);
        }
        // Past the grace, one last look at what is already there.
        const bool last_look = grace_end && now >= *grace_end;
        if (grace_end) {
            at_most(std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(*grace_end - now).count()));
        }
        if (!grace_end && !exit_fd.valid()) at_most(kExitCheckMs);

        const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(wait_ms, 1 << 30)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error(errno));
        }
        for (nfds_t i = 0; i < stream_count; ++i) {
            if (fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                which[i]->sink->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                which[i]->open = false;
            }
        }
        if (last_look) break;
        if (!grace_end && (!watch_exit || fds[count - 1].revents != 0)) {
            // Seen without reaping it: the reap comes after the streams.
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid != 0) {
                // Killed outright (given up), it has no last line to finish.
                const bool killed = info.si_code == CLD_KILLED && info.si_status == SIGKILL;
                grace_end = Clock::now() + (killed ? std::chrono::milliseconds(0) : kStreamGraceAfterExit);
            }
        }
    }
    if (deadline && !result.timed_out) {
        // Both streams closed, yet the child may run on: it has what is left
        // of its time, like a child that keeps them open.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        VORN_TRY(std::optional<ExitStatus> ended, child.wait_for(std::max(left, std::chrono::milliseconds(0))));
        result.timed_out = !ended;
    }
    if (result.timed_out) (void)child.kill(SIGKILL);
    // The reap ends the command's group, and with it whatever of the group
    // still holds its streams.
    VORN_TRY(result.status, child.wait());
    return result;
}

}  // namespace vorn::host
