// PythonProcess: the worker's side of one Python child that runs the child
// script. Each command goes to the child's standard input as a line of one
// JSON object; a command that carries values (FIT, FORWARD, HOLD_STATE,
// COMPOSITE_FIT, BATCHED_FIT) begins {"attached":N, and N bytes follow the
// line's end: the raw floats of its tensors, which the line's forms name by
// offset. The child answers each command with one reply framed the same way
// (a line, and bytes after it when the line says so) on its private reply
// stream, the pipe it was started with as its standard output. The records of these lines are in
// child_records.hpp. One caller talks to a child at a time: callers share a
// child through SharedPythonProcess and its mutex.
// Lines go in and replies come back in one order; a FORWARD announced ahead
// (forward_ahead) may be written while the command before it waits for its
// reply, so the child never idles between a stream's chunks.
//
// After a read or write failure the child is never talked to again: every
// later call fails at once with "python process unusable: {first error}", so
// no reply left unread can be taken for the answer to another command.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/error.hpp"
#include "vorn/core/filter.hpp"
#include "vorn/core/mutex.hpp"
#include "vorn/core/unique_fd.hpp"
#include "vorn/core/value.hpp"
#include "vorn/host/process.hpp"
#include "vorn/wire/json.hpp"
#include "vorn/wire/record.hpp"

namespace vorn::host {

class ForkServer;
namespace child_records {
struct AttachedCommand;
}

// The local conversion's refusal of a Python object that is no value; a
// result a filter returns on a worker is refused with the same text.
inline constexpr std::string_view kRefusalText =
    "Cannot convert Python object to Value. Expected list, 2D list, dict, or JSON string.";

// A fitted state that is another Python object is held by the worker (and
// sent to the client) as a JSON object whose only member is this key, with
// the object's pickle in Base64; it is restored only as a state.
inline constexpr std::string_view kPickleKey = "__pickle_b64__";

// The failure of a command whose child ended without answering it; the
// whole text adds how the child ended in parentheses ("exit status 1",
// "killed by signal 9", ...).
inline constexpr std::string_view kChildClosedText = "python process closed stdout (crashed?)";
// The failure of a command whose child the worker ended meanwhile (its
// client gone, a stop): no crash. The whole text adds how it ended.
inline constexpr std::string_view kChildEndedByWorkerText = "python child ended by the worker";

// How long a child that is given no work may take to answer (a NOOP before
// its LOAD, its SHUTDOWN, the MODULES question after its plan), and a fork
// server or template to answer a fork: one that needs longer is stopped or
// wedged, and is ended.
inline constexpr std::chrono::seconds kChildAnswerLimit{3};

// What became of a question with a deadline: an answer, silence (a child
// stopped or wedged, killed by now) or the child's end.
enum class Heard { Answer, Silence, End };

// One filter to load into a child: its node id, its cloudpickled bytes and
// whether it is fitted.
struct ChildFilter {
    std::string node_id;
    std::vector<std::uint8_t> pickled;
    bool trainable = true;
};

// How a child is tied to the worker's life.
enum class ChildLifetime {
    // Nothing more than its pipes: it ends when it reads the end of its input.
    Pipes,
    // Also killed (SIGKILL) by the kernel when the thread that started it
    // ends, the worker's death included, even inside a filter that never
    // returns. Start such children from one thread that lives as long as
    // the worker (ChildKeeper does).
    DieWithSpawningThread,
};

class PythonProcess {
public:
    // Starts `python` (a path, or a name looked up on PATH) with the child
    // script and loads the filters into it; returns after the LOAD reply.
    // Errors: "failed to spawn python: {}", "LOAD failed: {}" and the
    // transport errors of `send`; the last two end with the interpreter's
    // path and version in parentheses. A half-started child is shut down and
    // reaped.
    static Result<PythonProcess> spawn(std::string_view python, const std::vector<ChildFilter>& filters);

    // Starts the interpreter with the child script and returns at once: the
    // child imports its modules and then waits for its first command, which
    // is the LOAD of `load`. The child leads a process group of its own,
    // killed before it is reaped. Error: "failed to spawn python: {}".
    static Result<PythonProcess> start(std::string_view python, ChildLifetime lifetime = ChildLifetime::Pipes);
    // A child of `python` forked by a fork server, its first command LOAD as
    // for a started one. `reaper` (the server, which reaps the child) is
    // held until the child has been reaped; a reaper that does not report
    // the child's end once it is killed is retired as stopped, wedged or
    // slow (ForkServer::retire_unreported), and the child counts as ended,
    // how is not known.
    static PythonProcess adopt(Process child, std::string_view python, std::shared_ptr<ForkServer> reaper);
    // LOAD of the filters; "LOAD failed: {}" when the child refuses them,
    // else the transport errors of `send`.
    Status load(const std::vector<ChildFilter>& filters);

    PythonProcess(PythonProcess&& other) noexcept = default;
    PythonProcess& operator=(PythonProcess&& other) noexcept;
    PythonProcess(const PythonProcess&) = delete;
    PythonProcess& operator=(const PythonProcess&) = delete;
    // end(kChildAnswerLimit).
    ~PythonProcess();

    // Sends one command object and returns the reply object; a reply with
    // "ok" false is a reply, not an error. Errors: "serialize cmd: {}",
    // "write to python stdin: {}" (never for a child that closed the pipe:
    // that is its end), "read from python stdout: {}",
    // "python process closed stdout (crashed?) ({how it ended})" (or "python
    // child ended by the worker ({how})", "python child ended with its fork
    // server ({python}), ended by the worker ({how})" when it was), "parse
    // python response: {}\nraw: {}", "python process unusable: {}".
    Result<wire::Json> send(const wire::Json& command);

    // FIT of one node: the fitted state.
    Result<Value> fit(std::string_view node_id, const Value& x, const Value* y);
    // FORWARD of one node with its state: the output.
    Result<Value> forward(std::string_view node_id, const Value& x, const Value& state);
    // HOLD_STATE: the child decodes `state` once and keeps it for the node
    // (in place of any it held for it) under a number of this child's own,
    // returned. A refusal: "hold state: {error}".
    Result<std::uint64_t> hold_state(std::string_view node_id, const Value& state);
    // FORWARD of one node with the state the child holds for it under
    // `held`; an error (never another state) when it holds none under it.
    Result<Value> forward_held(std::string_view node_id, const Value& x, std::uint64_t held);
    // Announces a FORWARD that is sure to be asked next (a stream's next
    // chunk, decoded while the chunk before it is in the child). Its line is
    // built here and written as soon as the caller in flight can, without
    // waiting for the reply before it; forward() with an equal line then
    // only reads its reply. Any thread may call it, without the child's
    // mutex: nothing is written here. At most kMaxAhead wait to be written
    // (more than a stream's reader keeps ahead); more are ignored. One never
    // asked for still runs, and its reply is dropped.
    void forward_ahead(std::string_view node_id, const Value& x, const Value& state);
    // The same for forward_held.
    void forward_ahead_held(std::string_view node_id, const Value& x, std::uint64_t held);
    static constexpr std::size_t kMaxAhead = 16;
    // The FORWARD lines announced ahead and not written yet, with a lock of
    // their own: shared by the child and whoever announces without the
    // child's mutex (SharedPythonProcess).
    class AheadBox {
    public:
        AheadBox();
        // Builds the line and queues it (unless kMaxAhead wait already), and
        // wakes the child's user.
        void announce(std::string_view node_id, const Value& x, const Value& state) VORN_EXCLUDES(mutex_);
        void announce_held(std::string_view node_id, const Value& x, std::uint64_t held) VORN_EXCLUDES(mutex_);
        // The lines announced so far, in order, taken out.
        std::vector<std::string> take() VORN_EXCLUDES(mutex_);
        // Readable once a line was announced; -1 when nothing can be (then
        // commands go one by one).
        int wake_fd() const { return wake_.get(); }

    private:
        void queue(std::string line) VORN_EXCLUDES(mutex_);

        Mutex mutex_;
        std::vector<std::string> lines_ VORN_GUARDED_BY(mutex_);
        const UniqueFd wake_;  // an eventfd, counted up for each line
    };
    const std::shared_ptr<AheadBox>& ahead_box() const { return box_; }
    // Writes what was announced, as far as the pipe takes it without
    // waiting; with the child's mutex held, as every use. For an announcer
    // that finds no command in flight: the child starts on the line now,
    // not once its turn comes.
    void write_announced();
    // COMPOSITE_FIT of a chain: the output and each node's state: the bytes
    // of a filter with state_dict ("decode state: {}" when they are not
    // Base64), for any other fitted filter what its fit returned.
    Result<CompositeFit> composite_fit(const std::vector<std::string>& node_ids, const Value& x, const Value* y);
    // BATCHED_FIT of a chain in batches of `batch_size`: the output of the
    // last batch and each node's last state.
    Result<CompositeFit> batched_fit(const std::vector<std::string>& node_ids, const Value& x, const Value* y,
                                     std::uint64_t batch_size);
    // SET_STATE from bytes ("set_state expects Value::Bytes", "set_state: {}").
    Status set_state(std::string_view node_id, const Value& state);
    // Ends the child on purpose, as its last user lets go of it: SHUTDOWN
    // (its reply awaited at most `limit`, and not sent at all while a
    // command is in flight: the child would answer it only after that one),
    // then the child and everything below it killed and reaped (a forked
    // child's end awaited from its reaper within kAdoptedReapLimit). Its end
    // is logged as what it is, not as a crash.
    void end(std::chrono::milliseconds limit);
    // NOOP before any other command, answered within `timeout` or the child
    // is killed (a child stopped or wedged before it was given work). Other
    // commands have no deadline.
    Heard ping(std::chrono::milliseconds timeout);
    // MODULES, after a plan: the modules the child imported since it started
    // (in the filters' loading and in their fit and forward alike) that the
    // standard library or an installed distribution provides (never one
    // sent by value): what a template of the plan's key imports. Answered
    // within `timeout`, or the child is killed. A refusal: "modules: {}".
    Result<std::vector<std::string>> imported_modules(std::chrono::milliseconds timeout);
    // Whether a command (or one announced ahead) waits for its reply.
    bool busy();

    // The value of a reply line: its result form by the local conversion's
    // rules (an absent result is Empty), or "Python error: {error}\n{traceback}"
    // when "ok" is false, or the refusal of a result the conversion refuses.
    static Result<Value> reply_value_of(std::string_view line);

    pid_t pid() const { return child_.pid(); }
    // Forked by a fork server or template (not started as an interpreter).
    bool forked() const { return reaper_ != nullptr; }
    // The fork server or template that forked it and reaps it; null for a
    // child started as an interpreter.
    const std::shared_ptr<ForkServer>& reaper() const { return reaper_; }
    // Whether the worker ended, on purpose, the server this child was forked
    // from (or the one that server came from): an end with it is the
    // worker's doing, no sign that the child or its interpreter is broken.
    bool ended_with_its_server() const;
    // Kills the child from any thread, never once it has been reaped.
    ChildSignal signal_handle() const { return child_.signal_handle(); }
    // Reaps the child when it has ended (a later command then fails at once)
    // and gives how it ended; nothing while it runs. Call it with the child's
    // mutex held, as every use.
    std::optional<ExitStatus> reap_if_ended();
    // The ids of the filters loaded at start, in load order.
    const std::vector<std::string>& node_ids() const { return node_ids_; }
    // How a loaded filter treats stream chunks, as its LOAD reply told: the
    // mode its local node has (from its `_stream_mode`); Independent for an
    // id that was not loaded.
    StreamMode stream_mode(std::string_view node_id) const;
    // The first transport failure, once there has been one.
    const std::optional<std::string>& failure() const { return failure_; }

private:
    PythonProcess(Process child, std::vector<std::string> node_ids);

    // Writes one command line and reads its reply line.
    Result<std::string> exchange(std::string_view action, std::string line);
    // The same for a command that carries values: one announced ahead is
    // found by comparing its line with the command's head and bytes, and the
    // line (megabytes for a stream's chunk) is made only when none is it.
    Result<std::string> exchange(std::string_view action, child_records::AttachedCommand command);
    // Takes the reply of lines_[target] once it has come.
    Result<std::string> exchange_at(std::string_view action, std::size_t target);
    // One command (its line, or an AttachedCommand) and its reply, read by
    // the reply's record (defined and used in the implementation only).
    template <typename R, typename Command>
    Result<R> call(std::string_view action, std::string_view node_id, Command command,
                   const wire::Record<R>& record);
    // A line for the child, in the order it is (or will be) written.
    // The line an exchange waits on is emptied (text and count) once written
    // whole, so that its tensor bytes are not held while the reply comes in;
    // an empty line reads as written whole.
    struct Line {
        std::string text;   // with its end
        std::size_t written = 0;
        std::optional<std::string> reply;
    };
    void take_announced();
    // How pump ends without an error: the reply came, or the child closed
    // its replies before it could come.
    enum class Pumped { Replied, ChildEnded };
    // Writes the lines and reads replies (in the order the lines went) until
    // lines_[target] has its reply.
    Result<Pumped> pump(std::size_t target);
    // The phases of one round of pump. `scanned` is the offset in pending_
    // before which no line end is left; `ended` is set once the child has
    // closed its replies, `commands_closed` once it has closed its commands.
    //
    // Gives the replies read whole to the lines written whole, in order.
    void hand_out_replies(std::size_t& scanned);
    // Once the child has ended: what it wrote last, line end or not.
    void hand_out_last_bytes(std::size_t& scanned);
    // The first line not written whole, and whether a line written whole
    // waits for its reply.
    struct Outgoing {
        Line* line = nullptr;
        bool awaited = false;
    };
    Outgoing outgoing();
    // Waits on the pipes and the announcers' wake, then does what they
    // allow: takes announced lines, writes `out.line` as far as the pipe
    // takes it, reads replies.
    Status wait_and_move(Outgoing out, bool& ended, bool& commands_closed, std::size_t& scanned);
    // SHUTDOWN with its reply awaited at most `limit`.
    void shutdown(std::chrono::milliseconds limit);
    // The next exchange waits for its reply at most `timeout` (from now): the
    // child is killed when it has not answered by then (`silent_` says so).
    void answer_within(std::chrono::milliseconds timeout);
    // `send` with the reply awaited at most `timeout`.
    Result<wire::Json> send_within(const wire::Json& command, std::chrono::milliseconds timeout);
    // How the child ended, once it has closed its replies: waited for up to
    // kEndGrace, then "still running ..." (the caller then kills it).
    std::string how_child_ended();
    static constexpr std::chrono::seconds kEndGrace{2};
    // Writes as much of the line as the pipe takes; an errno on failure.
    int write_some(Line& line);
    bool make_nonblocking();
    Status read_some(bool& ended);
    VornError fail(std::string text);
    // Kills the child and reaps it; a reaper that does not report its end
    // is retired.
    void kill_and_reap();
    void release();

    std::shared_ptr<ForkServer> reaper_;  // declared first: it outlives the child
    Process child_;
    std::vector<std::string> node_ids_;
    std::map<std::string, StreamMode, std::less<>> stream_modes_;
    std::string python_;          // the interpreter, named in a failed LOAD
    std::string pending_;         // bytes read past the last reply line
    std::size_t pending_pos_ = 0;
    // How long pending_ must be for the reply being read, once its line has
    // said how many bytes follow it (0: not known).
    std::size_t reply_end_ = 0;
    // Lines written (or to write) whose replies are not taken yet: announced
    // ones, and the command in flight. Touched with the child's mutex held.
    std::deque<Line> lines_;
    std::shared_ptr<AheadBox> box_;
    bool nonblocking_ = false;
    std::optional<std::string> failure_;
    // While send_within waits: when it gives up, and the failure's text;
    // `silent_` once a deadline passed.
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::string deadline_text_;
    bool silent_ = false;
    // Set as end() begins: whatever the child does from then on is no crash.
    bool ending_ = false;
    // The number of the last state the child was asked to hold.
    std::uint64_t last_held_ = 0;
    bool live_ = false;           // false once moved from or released
};

// One child shared by the filters of a plan or stream. Lock `mutex` around
// every use of `process`: it keeps exactly one command in flight. A FORWARD
// announced ahead goes through `forward_ahead`, without it.
struct SharedPythonProcess {
    explicit SharedPythonProcess(PythonProcess p) : ahead(p.ahead_box()), process(std::move(p)) {}
    // PythonProcess::forward_ahead, from any thread without `mutex`: the
    // announcements have a lock of their own.
    void forward_ahead(std::string_view node_id, const Value& x, const Value& state) const {
        if (ahead) ahead->announce(node_id, x, state);
    }
    void forward_ahead_held(std::string_view node_id, const Value& x, std::uint64_t held) const {
        if (ahead) ahead->announce_held(node_id, x, held);
    }

    const std::shared_ptr<PythonProcess::AheadBox> ahead;
    Mutex mutex;
    PythonProcess process VORN_GUARDED_BY(mutex);
};

using PythonProcessPtr = std::shared_ptr<SharedPythonProcess>;

}  // namespace vorn::host
