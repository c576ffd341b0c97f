#include "vorn/host/children/python_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

#include "child_records.hpp"
#include "command_text.hpp"
#include "lifeline.hpp"
#include "line_pipes.hpp"
#include "vorn/host/children/child_script.hpp"
#include "vorn/host/children/fork_server.hpp"
#include "vorn/protocol/message_limits.hpp"
#include "vorn/store/file_io.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/json_writer.hpp"
#include "vorn/wire/log.hpp"
#include "vorn/wire/debug_text.hpp"

namespace vorn::host {
namespace {

using wire::LogLevel;
using wire::log_event;

constexpr std::string_view kLogTarget = "vornify_worker::python_process";

VornError other(std::string text) { return VornError::other(std::move(text)); }

// The system error's text as the rest of the system writes it: "Broken pipe (os error 32)".
std::string errno_text(int err) { return store::os_error_text(err); }

using namespace child_records;

// A command's data and its second value (labels or a state; none when null),
// each as the child would read it.
Status fills_their_shapes(const Value& x, const Value* second) {
    VORN_CHECK(fills_its_shape(x));
    if (second) VORN_CHECK(fills_its_shape(*second));
    return {};
}

// A write to a child that died raises SIGPIPE; it is held blocked on this
// thread for the write, and one it caused is taken back, so the failure is
// EPIPE whatever the process does with the signal.
class SigpipeGuard {
public:
    SigpipeGuard() {
        // A process that ignores SIGPIPE (an interpreter does) needs none of this.
        struct sigaction current{};
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
        active_ = true;
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigpending(&pending_before_);
        pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask_);
    }
    ~SigpipeGuard() {
        if (!active_) return;
        if (raised_ && !sigismember(&pending_before_, SIGPIPE)) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    void raised() { raised_ = true; }

private:
    sigset_t old_mask_{};
    sigset_t pending_before_{};
    bool active_ = false;
    bool raised_ = false;
};

long long millis_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

PythonProcess::PythonProcess(Process child, std::vector<std::string> node_ids)
    : child_(std::move(child)), node_ids_(std::move(node_ids)), box_(std::make_shared<AheadBox>()), live_(true) {}

// Without the eventfd nothing is announced: commands go one by one.
PythonProcess::AheadBox::AheadBox() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PythonProcess& PythonProcess::operator=(PythonProcess&& other) noexcept {
    if (this != &other) {
        release();
        reaper_ = std::move(other.reaper_);
        child_ = std::move(other.child_);
        node_ids_ = std::move(other.node_ids_);
        stream_modes_ = std::move(other.stream_modes_);
        python_ = std::move(other.python_);
        pending_ = std::move(other.pending_);
        pending_pos_ = other.pending_pos_;
        reply_end_ = other.reply_end_;
        lines_ = std::move(other.lines_);
        box_ = std::move(other.box_);
        nonblocking_ = other.nonblocking_;
        failure_ = std::move(other.failure_);
        silent_ = other.silent_;
        ending_ = other.ending_;
        last_held_ = other.last_held_;
        live_ = std::exchange(other.live_, false);
    }
    return *this;
}

PythonProcess::~PythonProcess() { release(); }

void PythonProcess::release() { end(kChildAnswerLimit); }

void PythonProcess::end(std::chrono::milliseconds limit) {
    if (!live_) return;
    ending_ = true;
    if (child_.pid() > 0) {
        // Told to shut down while this process still counts as live: it is
        // what lets the SHUTDOWN command through.
        if (!busy()) shutdown(limit);
        // What its filters started ends with it, whatever group it joined.
        (void)child_.signal_handle().end_tree();
        kill_and_reap();
    }
    live_ = false;
}

void PythonProcess::kill_and_reap() {
    if (child_.pid() <= 0) return;
    (void)child_.kill();
    (void)child_.wait();
    // Dead through its pidfd, its end unreported: its reaper is stopped,
    // wedged or slow. It is retired (the keeper forks from another), not
    // ended: what runs in its other children runs on.
    if (child_.reaper_silent() && reaper_) reaper_->retire_unreported();
}

namespace {

std::string interpreter_text(std::string_view python) {
    // Asked of the interpreter only once a child has failed: which Python ran
    // is what tells a missing package or another minor version apart.
    SpawnOptions options;
    options.argv = {std::string(python), "-c",
                    "import sys; sys.stdout.write(sys.executable + ' (Python ' + sys.version.split()[0] + ')')"};
    options.stdin_mode = Stdio::Null;
    options.stderr_mode = Stdio::Null;
    auto out = run_command(options);
    if (out && out->status.success() && !out->stdout_text.empty()) return "interpreter: " + out->stdout_text;
    return "interpreter: " + std::string(python) + " (its version could not be asked)";
}

}  // namespace

Result<PythonProcess> PythonProcess::spawn(std::string_view python, const std::vector<ChildFilter>& filters) {
    VORN_TRY(PythonProcess process, start(python));
    VORN_CHECK(process.load(filters));
    return process;
}

Result<PythonProcess> PythonProcess::start(std::string_view python, ChildLifetime lifetime) {
    SpawnOptions options;
    std::string script(child_script());
    if (lifetime == ChildLifetime::DieWithSpawningThread) script = lifeline_prelude() + script;
    options.argv = {std::string(python), "-c", std::move(script)};
    options.new_process_group = true;
    options.stdin_mode = Stdio::Pipe;
    options.stdout_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Inherit;
    auto child = Process::spawn(options);
    if (!child) return std::unexpected(other("failed to spawn python: " + start_error_text(child.error())));
    if (child->stdin_fd() < 0) return std::unexpected(other("no stdin"));
    if (child->stdout_fd() < 0) return std::unexpected(other("no stdout"));
    widen_line_pipe(child->stdin_fd());
    widen_line_pipe(child->stdout_fd());
    PythonProcess process(std::move(*child), {});
    process.python_ = std::string(python);
    return process;
}

PythonProcess PythonProcess::adopt(Process child, std::string_view python, std::shared_ptr<ForkServer> reaper) {
    PythonProcess process(std::move(child), {});
    process.python_ = std::string(python);
    process.reaper_ = std::move(reaper);
    return process;
}

Status PythonProcess::load(const std::vector<ChildFilter>& filters) {
    LoadCommand load;
    std::vector<std::string> ids;
    ids.reserve(filters.size());
    for (const ChildFilter& f : filters) {
        ids.push_back(f.node_id);
        load.filters.push_back(LoadItem{f.node_id, &f.pickled, f.trainable});
    }

    auto reply = call("LOAD", "", plain_line(load_command_record(), load), load_reply_record());
    if (!reply) {
        // A child that ended at start (cloudpickle missing, say) or answered nonsense.
        return std::unexpected(other(reply.error().message() + " (" + interpreter_text(python_) + ")"));
    }
    if (!reply->ok) {
        return std::unexpected(other("LOAD failed: " + reply->error.value_or("unknown error") + " (" +
                                     interpreter_text(python_) + ")"));
    }
    node_ids_.insert(node_ids_.end(), ids.begin(), ids.end());
    for (const auto& [id, mode] : reply->stream_modes) stream_modes_.insert_or_assign(id, StreamMode::named(mode));
    return {};
}

StreamMode PythonProcess::stream_mode(std::string_view node_id) const {
    auto it = stream_modes_.find(node_id);
    return it == stream_modes_.end() ? StreamMode::independent() : it->second;
}

std::optional<ExitStatus> PythonProcess::reap_if_ended() {
    if (child_.pid() <= 0) return std::nullopt;
    auto ended = child_.try_wait();
    if (!ended || !*ended) return std::nullopt;
    if (!failure_) failure_ = std::string(kChildClosedText) + " (" + exit_status_text(**ended) + ")";
    return **ended;
}

std::string PythonProcess::how_child_ended() {
    // A child that closed its replies is ending (it crashed, or a filter
    // ended the interpreter): it is given a moment to, so the status told is
    // its own and not that of the kill that follows.
    const auto deadline = std::chrono::steady_clock::now() + kEndGrace;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        auto ended = child_.try_wait();
        if (!ended) return "how is not known";
        if (*ended) return exit_status_text(**ended);
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return "still running " + std::to_string(kEndGrace.count()) + " s later, killed";
}

VornError PythonProcess::fail(std::string text) {
    if (!failure_) failure_ = text;
    // The child is never talked to again: it is ended and reaped now, not
    // left a zombie until its last user lets go of it.
    kill_and_reap();
    return other(std::move(text));
}

void PythonProcess::forward_ahead(std::string_view node_id, const Value& x, const Value& state) {
    if (box_) box_->announce(node_id, x, state);
}

void PythonProcess::forward_ahead_held(std::string_view node_id, const Value& x, std::uint64_t held) {
    if (box_) box_->announce_held(node_id, x, held);
}

void PythonProcess::AheadBox::announce(std::string_view node_id, const Value& x, const Value& state) {
    // Refused at its turn instead.
    if (!wake_.valid() || !fills_its_shape(x) || !fills_its_shape(state)) return;
    Attachment attached;
    ForwardCommand cmd{"FORWARD", ValueRef{&x, &attached}, std::string(node_id), ValueRef{&state, &attached}};
    queue(attached_line(forward_command_record(), cmd, attached));
}

void PythonProcess::AheadBox::announce_held(std::string_view node_id, const Value& x, std::uint64_t held) {
    if (!wake_.valid() || !fills_its_shape(x)) return;
    Attachment attached;
    ForwardHeldCommand cmd{"FORWARD", ValueRef{&x, &attached}, std::string(node_id), held};
    queue(attached_line(forward_held_command_record(), cmd, attached));
}

void PythonProcess::AheadBox::queue(std::string line) {
    {
        MutexLock lock(mutex_);
        if (lines_.size() >= kMaxAhead) return;
        lines_.push_back(std::move(line));
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
}

std::vector<std::string> PythonProcess::AheadBox::take() {
    std::vector<std::string> announced;
    if (!wake_.valid()) return announced;
    MutexLock lock(mutex_);
    announced.swap(lines_);
    std::uint64_t count = 0;
    (void)!::read(wake_.get(), &count, sizeof count);
    return announced;
}

void PythonProcess::take_announced() {
    if (!box_) return;
    for (std::string& text : box_->take()) lines_.push_back(Line{std::move(text), 0, std::nullopt});
}

int PythonProcess::write_some(Line& line) {
    SigpipeGuard guard;
    while (line.written < line.text.size()) {
        ssize_t n = ::write(child_.stdin_fd(), line.text.data() + line.written, line.text.size() - line.written);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            int err = errno;
            if (err == EPIPE) guard.raised();
            return err;
        }
        line.written += static_cast<std::size_t>(n);
    }
    return 0;
}

bool PythonProcess::make_nonblocking() {
    if (nonblocking_) return true;
    // Our ends only: the child's ends are other open files.
    for (int fd : {child_.stdin_fd(), child_.stdout_fd()}) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
    }
    nonblocking_ = true;
    return true;
}

void PythonProcess::write_announced() {
    if (failure_ || !live_ || child_.pid() <= 0) return;
    take_announced();
    if (!make_nonblocking()) return;
    // As far as the pipe takes them now; the next command writes the rest,
    // and reports a failure.
    for (Line& line : lines_) {
        if (line.written == line.text.size()) continue;
        if (write_some(line) != 0 || line.written < line.text.size()) return;
    }
}

Status PythonProcess::read_some(bool& ended) {
    const std::size_t old = pending_.size();
    // Grow geometrically so a reply of many megabytes is read in few calls;
    // the room is not cleared first, only what arrives is kept. A reply
    // whose length is known gets room for just that, made once: doubling
    // would hold up to twice its bytes, and the old room beside the new.
    std::size_t room = std::max<std::size_t>(65536, old);
    if (reply_end_ > old) {
        room = reply_end_ - old;
        if (reply_end_ > pending_.capacity()) {
            std::string grown;
            grown.reserve(reply_end_);
            grown.append(pending_);
            pending_.swap(grown);
        }
    }
    ssize_t n = 0;
    int err = 0;
    pending_.resize_and_overwrite(old + room, [&](char* data, std::size_t) {
        do {
            n = ::read(child_.stdout_fd(), data + old, room);
        } while (n < 0 && errno == EINTR);
        err = errno;
        return old + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) {
        if (err == EAGAIN || err == EWOULDBLOCK) return {};
        return std::unexpected(fail("read from python stdout: " + errno_text(err)));
    }
    ended = n == 0;
    return {};
}

void PythonProcess::hand_out_replies(std::size_t& scanned) {
    // Replies go to the lines in the order the lines went; bytes that no
    // written line waits for stay in `pending_`.
    for (Line& line : lines_) {
        if (line.reply) continue;
        if (line.written < line.text.size()) break;
        const std::size_t nl = pending_.find('\n', scanned);
        if (nl == std::string::npos) {
            scanned = pending_.size();
            break;
        }
        // A reply with bytes after its line ends past them.
        std::size_t end = nl + 1;
        if (auto n = attached_size(std::string_view(pending_).substr(pending_pos_, nl - pending_pos_))) {
            if (*n > pending_.size() - end) {
                scanned = pending_pos_;  // found again once the rest is in
                reply_end_ = end + *n;
                break;
            }
            end += *n;
        }
        reply_end_ = 0;
        if (pending_pos_ == 0 && end == pending_.size()) {
            line.reply = std::exchange(pending_, std::string());
        } else {
            line.reply = pending_.substr(pending_pos_, end - pending_pos_);
            pending_pos_ = end;
            if (pending_pos_ == pending_.size()) {
                pending_.clear();
                pending_pos_ = 0;
            }
        }
        scanned = pending_pos_;
    }
}

void PythonProcess::hand_out_last_bytes(std::size_t& scanned) {
    // What a child wrote before it ended is its reply, even without a line
    // end (a child killed while writing a long one): it fails to parse and
    // is shown. Only nothing at all is a closed stream, and so is a whole
    // line whose bytes after it were cut short: the child died while it
    // answered, and how it ended says more than the bytes it left out.
    for (Line& line : lines_) {
        if (line.reply || line.written < line.text.size()) continue;
        if (pending_pos_ >= pending_.size()) break;
        const std::string_view rest = std::string_view(pending_).substr(pending_pos_);
        if (const std::size_t nl = rest.find('\n'); nl != std::string_view::npos) {
            if (auto n = attached_size(rest.substr(0, nl)); n && *n > rest.size() - nl - 1) break;
        }
        line.reply = pending_.substr(pending_pos_);
        pending_.clear();
        pending_pos_ = 0;
        scanned = 0;
    }
}

PythonProcess::Outgoing PythonProcess::outgoing() {
    Outgoing out;
    for (Line& line : lines_) {
        if (line.written < line.text.size()) {
            out.line = &line;
            break;
        }
        if (!line.reply) out.awaited = true;
    }
    return out;
}

Status PythonProcess::wait_and_move(Outgoing out, bool& ended, bool& commands_closed, std::size_t& scanned) {
    // As long as no reply is awaited, only the write is waited on: a child
    // that dies while a long command goes in fails the write.
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    int write_at = -1;
    int read_at = -1;
    int wake_at = -1;
    if (out.line) {
        write_at = static_cast<int>(n);
        fds[n++] = pollfd{child_.stdin_fd(), POLLOUT, 0};
    }
    if (out.awaited && !ended) {
        read_at = static_cast<int>(n);
        fds[n++] = pollfd{child_.stdout_fd(), POLLIN, 0};
    }
    if (box_ && box_->wake_fd() >= 0) {
        wake_at = static_cast<int>(n);
        fds[n++] = pollfd{box_->wake_fd(), POLLIN, 0};
    }
    int wait_ms = -1;
    if (deadline_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            silent_ = true;
            return std::unexpected(fail(deadline_text_));
        }
        wait_ms = static_cast<int>(left.count());
    }
    if (::poll(fds.data(), n, wait_ms) < 0) {
        if (errno == EINTR) return {};
        return std::unexpected(fail("poll python pipes: " + errno_text(errno)));
    }
    if (wake_at >= 0 && fds[static_cast<std::size_t>(wake_at)].revents != 0) take_announced();
    if (write_at >= 0 && fds[static_cast<std::size_t>(write_at)].revents != 0) {
        if (int err = write_some(*out.line); err != 0) {
            // The child closed its end of the commands' pipe: it has ended
            // or is ending, and how it ended is what its caller is told.
            if (err == EPIPE) {
                commands_closed = true;
                return {};
            }
            return std::unexpected(fail("write to python stdin: " + errno_text(err)));
        }
    }
    if (read_at >= 0 && fds[static_cast<std::size_t>(read_at)].revents != 0) {
        if (pending_pos_ > 0 && pending_pos_ * 2 > pending_.size()) {
            pending_.erase(0, pending_pos_);
            scanned -= pending_pos_;
            pending_pos_ = 0;
        }
        VORN_CHECK(read_some(ended));
    }
    return {};
}

Result<PythonProcess::Pumped> PythonProcess::pump(std::size_t target) {
    if (!make_nonblocking()) return std::unexpected(fail("set python pipes non-blocking: " + errno_text(errno)));
    std::size_t scanned = pending_pos_;  // no line end before this offset
    bool ended = false;
    bool commands_closed = false;
    for (;;) {
        // No other exchange matches this line's text any more.
        if (Line& own = lines_[target]; own.written > 0 && own.written == own.text.size()) {
            own.text = std::string();
            own.written = 0;
        }
        hand_out_replies(scanned);
        if (lines_[target].reply) return Pumped::Replied;

        Outgoing out = outgoing();
        if (commands_closed) {
            // Nothing more goes in. A command the child did not take whole
            // gets no reply; one it took may still have its reply read.
            const Line& own = lines_[target];
            if (own.written < own.text.size()) return Pumped::ChildEnded;
            out.line = nullptr;
        }
        if (ended) {
            hand_out_last_bytes(scanned);
            if (lines_[target].reply) return Pumped::Replied;
            // Lines still to go after a command that went whole are not
            // written into a child that has gone: it crashed on the command.
            const Line& own = lines_[target];
            if (!out.line || own.written == own.text.size()) return Pumped::ChildEnded;
        }
        VORN_CHECK(wait_and_move(out, ended, commands_closed, scanned));
    }
}

Result<std::string> PythonProcess::exchange(std::string_view action, std::string line) {
    if (failure_) return std::unexpected(other("python process unusable: " + *failure_));
    if (!live_ || child_.pid() <= 0) return std::unexpected(other("python process unusable: no child"));

    take_announced();
    // A command announced ahead has its line written already (or queued):
    // only its reply is taken.
    std::size_t target = lines_.size();
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].text == line) {
            target = i;
            break;
        }
    }
    if (target == lines_.size()) lines_.push_back(Line{std::move(line), 0, std::nullopt});
    line = std::string();
    return exchange_at(action, target);
}

Result<std::string> PythonProcess::exchange(std::string_view action, AttachedCommand command) {
    if (failure_) return std::unexpected(other("python process unusable: " + *failure_));
    if (!live_ || child_.pid() <= 0) return std::unexpected(other("python process unusable: no child"));

    take_announced();
    std::size_t target = lines_.size();
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (command.is(lines_[i].text)) {
            target = i;
            break;
        }
    }
    if (target == lines_.size()) lines_.push_back(Line{std::move(command).into_text(), 0, std::nullopt});
    return exchange_at(action, target);
}

Result<std::string> PythonProcess::exchange_at(std::string_view action, std::size_t target) {
    auto pumped = pump(target);
    if (!pumped) {
        lines_.clear();
        return std::unexpected(std::move(pumped).error());
    }
    if (*pumped == Pumped::ChildEnded) {
        lines_.clear();
        const std::string how = how_child_ended();
        // A child the worker ended (its client gone, a shutdown, its end
        // after the plan) did not crash: only a real crash is an error.
        if (ending_ || child_.signal_handle().ended_on_purpose()) {
            log_event(LogLevel::Info, kLogTarget,
                      "Python child ended by the worker action=" + std::string(action) + " ended=" + how);
            return std::unexpected(fail(std::string(kChildEndedByWorkerText) + " (" + how + ")"));
        }
        if (reaper_ && reaper_->ended_by_worker()) {
            // Its template or fork server was ended (it failed before it
            // served, or the worker ends): its children go with it, and
            // that was the worker's doing.
            const std::string with = "ended with its " + reaper_->name() + ", ended by the worker";
            log_event(LogLevel::Info, kLogTarget,
                      "Python child " + with + " action=" + std::string(action) + " ended=" + how);
            return std::unexpected(fail("python child " + with + " (" + how + ")"));
        }
        log_event(LogLevel::Error, kLogTarget,
                  "Python process closed stdout (crashed?) action=" + std::string(action) + " ended=" + how);
        return std::unexpected(fail(std::string(kChildClosedText) + " (" + how + ")"));
    }
    std::string reply = std::move(*lines_[target].reply);
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(target));
    // Announced lines never asked for: beyond a bound, the oldest answered ones go.
    while (lines_.size() > 2 * kMaxAhead && lines_.front().reply) lines_.pop_front();
    return reply;
}

template <typename R, typename Command>
Result<R> PythonProcess::call(std::string_view action, std::string_view node_id, Command command,
                              const wire::Record<R>& record) {
    log_event(LogLevel::Debug, kLogTarget,
              "→ Python action=" + std::string(action) + " node_id=" + wire::log_text(node_id));
    const auto start = std::chrono::steady_clock::now();
    VORN_TRY(std::string raw, exchange(action, std::move(command)));
    const ReplyParts parts = split_reply(raw);
    auto reply = record.from_json(parts.line);
    if (!reply) {
        return std::unexpected(
            other("parse python response: " + reply.error().message() + "\nraw: " + reply_excerpt(parts.line)));
    }
    reply->attached_from = parts.line.size();
    reply->raw = std::move(raw);
    if (reply->ok) {
        log_event(LogLevel::Debug, kLogTarget,
                  "← Python OK action=" + std::string(action) + " node_id=" + wire::log_text(node_id) +
                      " duration_ms=" + std::to_string(millis_since(start)));
    } else {
        log_event(LogLevel::Error, kLogTarget,
                  "Python filter error action=" + std::string(action) + " node_id=" + wire::log_text(node_id) +
                      " error=" + wire::log_text(reply->error.value_or("?")));
        // The client's text is cut the same way.
        if (reply->traceback && !reply->traceback->empty())
            log_event(LogLevel::Error, kLogTarget,
                      "Python traceback:\n" + wire::log_text(*reply->traceback));
    }
    return std::move(*reply);
}

Result<wire::Json> PythonProcess::send(const wire::Json& command) {
    if (!command.is_object()) return std::unexpected(other("serialize cmd: command is not an object"));
    const wire::Json* cmd = command.get("cmd");
    std::string action = cmd && cmd->is_string() ? cmd->as_string() : "?";
    VORN_TRY(std::string raw, exchange(action, wire::to_text(command) + '\n'));
    // A command sent whole carries no bytes after its line, and is answered so.
    auto doc = wire::parse_json(raw);
    if (!doc) return std::unexpected(other("parse python response: " + doc.error().message() + "\nraw: " + reply_excerpt(raw)));
    return std::move(*doc);
}

Result<Value> PythonProcess::fit(std::string_view node_id, const Value& x, const Value* y) {
    VORN_CHECK(fills_their_shapes(x, y));
    Attachment attached;
    FitCommand cmd{"FIT", ValueRef{&x, &attached}, std::string(node_id), ValueRef{y, &attached}};
    VORN_TRY(PlainReply reply,
             call("FIT", node_id, attached_command(fit_command_record(), cmd, attached), plain_reply_record()));
    return reply_value(reply);
}

Result<Value> PythonProcess::forward(std::string_view node_id, const Value& x, const Value& state) {
    VORN_CHECK(fills_their_shapes(x, &state));
    Attachment attached;
    ForwardCommand cmd{"FORWARD", ValueRef{&x, &attached}, std::string(node_id), ValueRef{&state, &attached}};
    VORN_TRY(PlainReply reply, call("FORWARD", node_id, attached_command(forward_command_record(), cmd, attached),
                                    plain_reply_record()));
    return reply_value(reply);
}

Result<std::uint64_t> PythonProcess::hold_state(std::string_view node_id, const Value& state) {
    VORN_CHECK(fills_its_shape(state));
    Attachment attached;
    HoldStateCommand cmd{"HOLD_STATE", std::string(node_id), ++last_held_, ValueRef{&state, &attached}};
    VORN_TRY(PlainReply reply, call("HOLD_STATE", node_id,
                                    attached_command(hold_state_command_record(), cmd, attached),
                                    plain_reply_record()));
    if (!reply.ok) return std::unexpected(other("hold state: " + reply.error.value_or("?")));
    return cmd.held;
}

Result<Value> PythonProcess::forward_held(std::string_view node_id, const Value& x, std::uint64_t held) {
    VORN_CHECK(fills_its_shape(x));
    Attachment attached;
    ForwardHeldCommand cmd{"FORWARD", ValueRef{&x, &attached}, std::string(node_id), held};
    VORN_TRY(PlainReply reply, call("FORWARD", node_id,
                                    attached_command(forward_held_command_record(), cmd, attached),
                                    plain_reply_record()));
    return reply_value(reply);
}

Result<CompositeFit> PythonProcess::composite_fit(const std::vector<std::string>& node_ids, const Value& x,
                                                  const Value* y) {
    VORN_CHECK(fills_their_shapes(x, y));
    Attachment attached;
    ChainFitCommand cmd{"COMPOSITE_FIT", ValueRef{&x, &attached}, node_ids, ValueRef{y, &attached}, 0};
    VORN_TRY(auto reply, call("COMPOSITE_FIT", "", attached_command(composite_fit_command_record(), cmd, attached),
                              composite_fit_reply_record()));
    return chain_fit(reply);
}

Result<CompositeFit> PythonProcess::batched_fit(const std::vector<std::string>& node_ids, const Value& x,
                                                const Value* y, std::uint64_t batch_size) {
    VORN_CHECK(fills_their_shapes(x, y));
    Attachment attached;
    ChainFitCommand cmd{"BATCHED_FIT", ValueRef{&x, &attached}, node_ids, ValueRef{y, &attached}, batch_size};
    VORN_TRY(auto reply, call("BATCHED_FIT", "", attached_command(batched_fit_command_record(), cmd, attached),
                              batched_fit_reply_record()));
    return chain_fit(reply);
}

Status PythonProcess::set_state(std::string_view node_id, const Value& state) {
    if (!state.is_bytes()) return std::unexpected(other("set_state expects Value::Bytes"));
    SetStateCommand cmd{"SET_STATE", std::string(node_id), &state.as_bytes()};
    VORN_TRY(PlainReply reply,
             call("SET_STATE", node_id, plain_line(set_state_command_record(), cmd), plain_reply_record()));
    if (!reply.ok) return std::unexpected(other("set_state: " + reply.error.value_or("?")));
    return {};
}

void PythonProcess::shutdown(std::chrono::milliseconds limit) {
    if (failure_ || child_.pid() <= 0 || child_.stdin_fd() < 0) return;
    // Announced commands that have not begun to go out are not asked for
    // any more: the child is not made to run them.
    take_announced();
    while (!lines_.empty() && lines_.back().written == 0) lines_.pop_back();
    answer_within(limit);
    (void)call("SHUTDOWN", "", plain_line(shutdown_command_record(), ShutdownCommand{}), plain_reply_record());
    deadline_.reset();
    if (!failure_) failure_ = "python process shut down";
}

bool PythonProcess::busy() {
    take_announced();
    for (const Line& line : lines_)
        if (!line.reply) return true;
    return false;
}

void PythonProcess::answer_within(std::chrono::milliseconds timeout) {
    deadline_ = std::chrono::steady_clock::now() + timeout;
    deadline_text_ = "python child did not answer within " + std::to_string(timeout.count()) + " ms";
}

Result<wire::Json> PythonProcess::send_within(const wire::Json& command, std::chrono::milliseconds timeout) {
    answer_within(timeout);
    auto reply = send(command);
    deadline_.reset();
    return reply;
}

Heard PythonProcess::ping(std::chrono::milliseconds timeout) {
    auto reply = send_within(wire::Json(wire::JsonObject{{"cmd", wire::Json("NOOP")}}), timeout);
    if (!reply) return silent_ ? Heard::Silence : Heard::End;
    const wire::Json* ok = reply->get("ok");
    if (!ok || !ok->is_bool() || !ok->as_bool()) {
        (void)fail("python child refused NOOP");
        return Heard::End;
    }
    return Heard::Answer;
}

Result<std::vector<std::string>> PythonProcess::imported_modules(std::chrono::milliseconds timeout) {
    VORN_TRY(wire::Json reply, send_within(wire::Json(wire::JsonObject{{"cmd", wire::Json("MODULES")}}), timeout));
    const wire::Json* ok = reply.get("ok");
    if (!ok || !ok->is_bool() || !ok->as_bool()) {
        const wire::Json* error = reply.get("error");
        return std::unexpected(other("modules: " + (error && error->is_string() ? error->as_string() : std::string("?"))));
    }
    std::vector<std::string> names;
    if (const wire::Json* modules = reply.get("modules"); modules && modules->is_array()) {
        for (const wire::Json& name : modules->as_array())
            if (name.is_string()) names.push_back(name.as_string());
    }
    return names;
}

Result<Value> PythonProcess::reply_value_of(std::string_view text) {
    const ReplyParts parts = split_reply(text);
    auto reply = plain_reply_record().from_json(parts.line);
    if (!reply) return std::unexpected(other("parse python response: " + reply.error().message()));
    reply->raw = std::string(text);
    reply->attached_from = parts.line.size();
    return reply_value(*reply);
}

bool PythonProcess::ended_with_its_server() const { return reaper_ && reaper_->ended_by_worker(); }

}  // namespace vorn::host
