// Ending a child together with everything it started: each process is
// stopped before its children are listed, so none can start another unseen,
// then all are killed. Signals go through pidfds: a stopped process cannot
// reap its children, so the pids listed under it stay theirs, and a process
// that ended meanwhile is never confused with a newcomer of the same pid.
//
// The Python children end their own trees too (process_tree.py of the child
// program), from inside: only a subreaper sees and reaps the orphans adopted
// below it, and a child whose worker is gone has no worker to do it. It is
// written here as well because a child stuck in a filter, stopped or killed
// runs none of its own code: the worker ends such a child's tree from
// outside.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorn/core/unique_fd.hpp"
#include "vorn/host/process.hpp"

namespace vorn::host {

namespace {

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

bool send_through(int pidfd, int signal_number) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0u) == 0;
}

struct Seen {
    char state = '?';
    pid_t session = -1;
};

// A small file of /proc, read whole; empty when it cannot be read. Its
// process may end while it is read (a read then fails with ESRCH): plain
// reads, since a stream's buffer throws on a failed read, and a throw here
// would end the worker from the destructor that ends a child.
std::string read_proc(const std::string& path) {
    std::string text;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return text;
        } else if (errno != EINTR) {
            return {};
        }
    }
}

// The state letter and session of a process, from /proc/<pid>/stat.
std::optional<Seen> look_at(pid_t pid) {
    const std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
    Seen seen;
    seen.state = stat[close + 2];
    // state ppid pgrp session
    std::size_t at = close + 2;
    for (int field = 0; field < 3; ++field) {
        at = stat.find(' ', at);
        if (at == std::string::npos) return std::nullopt;
        ++at;
    }
    seen.session = static_cast<pid_t>(std::strtol(stat.c_str() + at, nullptr, 10));
    return seen;
}

bool ended_state(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

void wait_stopped(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < deadline) {
        auto seen = look_at(pid);
        if (!seen || seen->state == 'T' || seen->state == 't' || ended_state(seen->state)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> kids;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    // Stepped with an error code: a thread that ends while it is listed
    // would make the plain increment throw.
    for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string text = read_proc(it->path() / "children");
        const char* at = text.c_str();
        for (char* next = nullptr;; at = next) {
            const long kid = std::strtol(at, &next, 10);
            if (next == at) break;
            kids.push_back(static_cast<pid_t>(kid));
        }
    }
    return kids;
}

void end_process_tree(pid_t pid, int root_pidfd) {
    const auto root = look_at(pid);
    if (!root || ended_state(root->state)) return;
    const pid_t session = root->session;
    std::vector<UniqueFd> held;
    std::vector<pid_t> todo{pid};
    bool first = true;
    while (!todo.empty()) {
        const pid_t at = todo.back();
        todo.pop_back();
        UniqueFd fd(first && root_pidfd >= 0 ? ::fcntl(root_pidfd, F_DUPFD_CLOEXEC, 3) : open_pidfd(at));
        first = false;
        if (!fd.valid()) continue;
        const auto seen = look_at(at);
        if (!seen || seen->session != session || ended_state(seen->state)) continue;
        if (!send_through(fd.get(), SIGSTOP)) continue;
        held.push_back(std::move(fd));
        wait_stopped(at);
        for (pid_t kid : children_of(at)) todo.push_back(kid);
    }
    for (const UniqueFd& fd : held) (void)send_through(fd.get(), SIGKILL);
}

}  // namespace vorn::host
