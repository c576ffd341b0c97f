#include "vorn/host/children/fork_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>

#include "command_text.hpp"
#include "lifeline.hpp"
#include "line_pipes.hpp"
#include "vorn/host/children/child_script.hpp"
#include "vorn/store/file_io.hpp"

namespace vorn::host {
namespace {

// The server's end of its socket, as the child script expects it.
constexpr int kServerFd = 3;
// A fork request's largest size, as the child script reads it
// (_FORK_REQUEST_BYTES).
constexpr std::size_t kMaxForkRequest = 1 << 16;

std::string program() {
    std::string text = lifeline_prelude();
    text += "_VORN_FORK_SERVER = True\n";
    text += child_script();
    text += "\nif serve_forks(";
    text += std::to_string(kServerFd);
    text += "):\n    main()\n";
    return text;
}

struct PipeEnds {
    UniqueFd read;
    UniqueFd write;
};

Result<PipeEnds> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(VornError::io(std::error_code(errno, std::generic_category())));
    return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Sends one request with descriptors attached; they travel as copies, so
// ours may be closed once it is sent.
int send_with_fds(int socket, std::string_view message, std::span<const int> fds) {
    iovec io{const_cast<char*>(message.data()), message.size()};
    std::array<char, CMSG_SPACE(sizeof(int) * 4)> control{};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    for (;;) {
        if (::sendmsg(socket, &msg, MSG_NOSIGNAL) >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

struct Answer {
    std::string text;
    UniqueFd fd;  // at most one descriptor comes back
    bool closed = false;
};

Result<Answer> receive(int socket) {
    std::array<char, 4096> buffer{};
    iovec io{buffer.data(), buffer.size()};
    std::array<char, CMSG_SPACE(sizeof(int) * 4)> control{};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    ssize_t n;
    for (;;) {
        n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
        if (n >= 0) break;
        // A server that ended with our request unread resets the connection.
        if (errno == ECONNRESET) return Answer{{}, UniqueFd(), true};
        if (errno != EINTR) return std::unexpected(VornError::io(std::error_code(errno, std::generic_category())));
    }
    Answer answer;
    // Every descriptor that arrived is owned here, taken or not.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (!answer.fd.valid()) answer.fd.reset(fd); else ::close(fd);
        }
    }
    answer.closed = n == 0;
    answer.text.assign(buffer.data(), static_cast<std::size_t>(n));
    return answer;
}

// A server retired because it did not report a child's end in time.
std::string unreported_text(const std::string& name) {
    return name + " did not report a child's end within " + std::to_string(kAdoptedReapLimit.count()) +
           " s (stopped or wedged)";
}

}  // namespace

ForkServer::ForkServer(Process server, UniqueFd socket, std::string python, std::shared_ptr<ForkServer> parent)
    : parent_(std::move(parent)),
      python_(std::move(python)),
      pid_(server.pid()),
      signal_(server.signal_handle()),
      server_(std::move(server)),
      socket_(std::move(socket)) {}

ForkServer::~ForkServer() {
    MutexLock lock(mutex_);
    // Its last child has ended. A stopped or wedged server may still hold
    // what its children left (adopted orphans, stopped): it goes with
    // everything below it.
    if (silent_->load()) (void)signal_.end_tree();
    // Its end of input tells the server to end; the kill only makes sure of
    // it: no child of its is left by now.
    socket_.reset();
    (void)server_.kill();
    reap_server();
}

Result<std::shared_ptr<ForkServer>> ForkServer::start(std::string_view python) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return std::unexpected(VornError::other("failed to spawn python: " +
                                                store::os_error_text(errno)));
    }
    UniqueFd ours(pair[0]), theirs(pair[1]);
    SpawnOptions options;
    options.argv = {std::string(python), "-c", program()};
    options.stdin_mode = Stdio::Null;
    options.stdout_mode = Stdio::Null;
    options.stderr_mode = Stdio::Inherit;
    options.pass_fds = {theirs.get()};
    // Its own group: a signal to the worker's group (a closed terminal's
    // SIGHUP, a group kill) reaches it only through the worker's end, which
    // it answers by ending its children first.
    options.new_process_group = true;
    auto server = Process::spawn(options);
    if (!server) return std::unexpected(VornError::other("failed to spawn python: " + start_error_text(server.error())));
    return std::shared_ptr<ForkServer>(new ForkServer(std::move(*server), std::move(ours), std::string(python)));
}

bool ForkServer::served() const {
    MutexLock lock(mutex_);
    return served_;
}

std::optional<std::string> ForkServer::failure() const {
    MutexLock lock(mutex_);
    if (unreported_.load() && !failure_) return unreported_text(name());
    return failure_;
}

std::optional<std::string> ForkServer::unsafe() const {
    MutexLock lock(mutex_);
    return unsafe_;
}

std::string ForkServer::name() const { return std::string(parent_ ? "template" : "fork server") + " (" + python_ + ")"; }

bool ForkServer::ended_by_worker() const { return ended_by_worker_.load() || (parent_ && parent_->ended_by_worker()); }

std::optional<ExitStatus> ForkServer::reap_if_ended() {
    MutexLock lock(mutex_);
    auto ended = server_.try_wait();
    if (!ended || !*ended) return std::nullopt;
    take_unreported();
    if (!failure_) failure_ = name() + " ended (" + exit_status_text(**ended) + ")";
    retired_.store(true);
    return **ended;
}

void ForkServer::retire_unreported() {
    // Without the lock: a request in flight holds it, and fails by itself.
    unreported_.store(true);
    silent_->store(true);
    retired_.store(true);
}

void ForkServer::end_now() {
    // Ended before the lock is taken: a request in flight, which holds it,
    // fails now instead of at its time-out.
    ended_by_worker_.store(true);
    retired_.store(true);
    (void)signal_.end_tree();
}

void ForkServer::take_unreported() {
    if (unreported_.load() && !failure_) failure_ = unreported_text(name());
}

VornError ForkServer::failed(std::string text) {
    if (!failure_) failure_ = std::move(text);
    retired_.store(true);
    auto status = server_.try_wait();
    const bool ended = status && *status;
    // Retired, not ended: the plans running in its children go on, and it
    // ends with the last of them.
    if (!ended && served_) return VornError::other(*failure_);
    if (!ended) {
        // Before it served it has no child: nothing runs below it but what
        // a stuck start or import may have started, stopped perhaps, which
        // its end alone (their parent-death signal) would leave stopped.
        ended_by_worker_.store(true);
        if (silent_->load()) (void)signal_.end_tree();
        (void)server_.kill();
    }
    reap_server();
    socket_.reset();
    return VornError::other(*failure_);
}

void ForkServer::reap_server() {
    (void)server_.wait();
    if (server_.reaper_silent() && parent_) parent_->retire_unreported();
}

std::string ForkServer::how_it_ended() {
    // Its socket closes as it exits: its status follows, unless it lingers
    // or its own server does not report it (it is killed then, by failed()).
    auto status = server_.wait_for(kAdoptedReapLimit);
    return status && *status ? exit_status_text(**status) : "how is not known";
}

namespace {

// Waits for the socket to have something to read; 0 when it has, else the
// errno (ETIMEDOUT when the time ran out).
int wait_readable(int socket, std::chrono::milliseconds timeout) {
    pollfd ready{socket, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int n = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        if (n > 0) return 0;
        if (n == 0) return ETIMEDOUT;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

Result<ForkServer::Forked> ForkServer::request(std::string_view text, std::span<const int> given,
                                               std::chrono::milliseconds timeout) {
    take_unreported();
    if (failure_) return std::unexpected(VornError::other(*failure_));
    const std::string name = this->name();
    auto ended = [&]() VORN_REQUIRES(mutex_) { return failed(name + " ended (" + how_it_ended() + ")"); };
    if (int err = send_with_fds(socket_.get(), text, given); err != 0) {
        if (err == EPIPE || err == ECONNRESET) return std::unexpected(ended());
        return std::unexpected(failed(name + ": " + store::os_error_text(err)));
    }
    if (int err = wait_readable(socket_.get(), timeout); err != 0) {
        if (err == ETIMEDOUT) {
            // Stopped, wedged or slow: its children may be running plans.
            silent_->store(true);
            return std::unexpected(failed(name + " did not answer a fork within " + std::to_string(timeout.count()) +
                                          " ms (stopped or wedged)"));
        }
        return std::unexpected(failed(name + ": " + store::os_error_text(err)));
    }
    auto answer = receive(socket_.get());
    if (!answer) return std::unexpected(failed(name + ": " + answer.error().message()));
    if (answer->closed) return std::unexpected(ended());
    const std::string& reply = answer->text;
    pid_t pid = -1;
    auto [end, ec] =
        std::from_chars(reply.data() + std::min<std::size_t>(1, reply.size()), reply.data() + reply.size(), pid);
    if (reply.starts_with('P') && ec == std::errc{} && end == reply.data() + reply.size() && pid > 0 &&
        answer->fd.valid()) {
        served_ = true;
        return Forked{pid, std::move(answer->fd)};
    }
    // A fork the system refused (no memory, too many processes) is the
    // server's answer, not its failure: it can serve the next request.
    if (reply.starts_with('E')) return std::unexpected(VornError::other(name + ": " + reply.substr(1)));
    // A template that may no longer be forked from is never asked again.
    // It is not killed: the children it forked before may still run plans,
    // and they end with it.
    if (reply.starts_with('U')) {
        unsafe_ = reply.substr(1);
        failure_ = name + ": template not forked: " + *unsafe_;
        retired_.store(true);
        return std::unexpected(VornError::other(*failure_));
    }
    return std::unexpected(failed(name + ": unexpected answer (" + std::to_string(reply.size()) + " bytes)"));
}

Result<PythonProcess> ForkServer::fork(std::chrono::milliseconds timeout) {
    MutexLock lock(mutex_);
    VORN_CHECK(first_answer(kForkServerStartLimit, nullptr));
    VORN_TRY(PipeEnds commands, make_pipe());
    VORN_TRY(PipeEnds replies, make_pipe());
    VORN_TRY(PipeEnds status, make_pipe());
    widen_line_pipe(commands.write.get());
    widen_line_pipe(replies.write.get());
    const int given[3] = {commands.read.get(), replies.write.get(), status.write.get()};
    auto forked = request("F", given, timeout);
    // The child's ends are the server's (and then the child's) now, or nobody's.
    commands.read.reset();
    replies.write.reset();
    status.write.reset();
    if (!forked) return std::unexpected(std::move(forked).error());
    ForkedChild child;
    child.pid = forked->pid;
    // Each descriptor goes to the Process, which owns it from here on.
    child.pidfd = forked->pidfd.release();
    child.status_fd = status.read.release();
    child.stdin_fd = commands.write.release();
    child.stdout_fd = replies.read.release();
    child.reaper_silent = silent_;
    return PythonProcess::adopt(Process::adopt(child), python_, shared_from_this());
}

Result<std::shared_ptr<ForkServer>> ForkServer::fork_template(const std::vector<std::string>& modules,
                                                               std::chrono::milliseconds timeout) {
    MutexLock lock(mutex_);
    VORN_CHECK(first_answer(kForkServerStartLimit, nullptr));
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return std::unexpected(VornError::other(name() + ": " + store::os_error_text(errno)));
    UniqueFd ours(pair[0]), theirs(pair[1]);
    VORN_TRY(PipeEnds status, make_pipe());
    std::string text = "T";
    for (const std::string& module : modules) {
        // A name is one word: blanks separate them in the request.
        if (module.empty() || module.find_first_of(" \t\n\r\f\v") != std::string::npos) continue;
        if (text.size() + 1 + module.size() > kMaxForkRequest) break;
        text += ' ';
        text += module;
    }
    const int given[2] = {theirs.get(), status.write.get()};
    auto forked = request(text, given, timeout);
    theirs.reset();
    status.write.reset();
    if (!forked) return std::unexpected(std::move(forked).error());
    ForkedChild child;
    child.pid = forked->pid;
    child.pidfd = forked->pidfd.release();
    child.status_fd = status.read.release();
    child.reaper_silent = silent_;
    return std::shared_ptr<ForkServer>(
        new ForkServer(Process::adopt(child), std::move(ours), python_, shared_from_this()));
}

Status ForkServer::ready(std::chrono::milliseconds timeout, const std::atomic<bool>* stop) {
    MutexLock lock(mutex_);
    return first_answer(timeout, stop);
}

Status ForkServer::first_answer(std::chrono::milliseconds timeout, const std::atomic<bool>* stop) {
    take_unreported();
    if (failure_) return std::unexpected(VornError::other(*failure_));
    if (served_) return {};
    const std::string name = this->name();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int err = ETIMEDOUT;
    while (err == ETIMEDOUT && std::chrono::steady_clock::now() < deadline) {
        if (stop && stop->load()) return std::unexpected(failed(name + ": the worker is ending"));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        err = wait_readable(socket_.get(), std::min(left, std::chrono::milliseconds(100)));
    }
    if (err != 0) {
        if (err == ETIMEDOUT) {
            silent_->store(true);
            return std::unexpected(failed(name + " did not get ready within " +
                                          std::to_string(timeout.count() / 1000) + " s"));
        }
        return std::unexpected(failed(name + ": " + store::os_error_text(err)));
    }
    auto answer = receive(socket_.get());
    if (!answer) return std::unexpected(failed(name + ": " + answer.error().message()));
    if (answer->closed) {
        return std::unexpected(
            failed(name + (parent_ ? " ended during its imports (" : " ended (") + how_it_ended() + ")"));
    }
    if (answer->text == "R") {
        served_ = true;
        return {};
    }
    if (answer->text.starts_with('U')) {
        unsafe_ = answer->text.substr(1);
        return std::unexpected(failed(*unsafe_));
    }
    return std::unexpected(failed(name + ": unexpected answer (" + std::to_string(answer->text.size()) + " bytes)"));
}

}  // namespace vorn::host
