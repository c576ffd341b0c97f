// ForkServer: one interpreter of the worker's that has run the child
// script's imports and loaded nothing else, and forks a new child for each
// plan on request. A fork costs a millisecond or two where starting an
// interpreter and importing cloudpickle costs tens of milliseconds, and each
// child is still a clean copy: nothing of one plan's child reaches another's.
//
// A template is such a server forked from the fork server after importing
// the libraries of a set of plans, so that their children start with them
// imported; it is forked from only while it runs one thread and holds no
// descriptor its imports opened.
//
// The server is tied to the thread that starts it and each child to the
// process that forked it, so the worker's end takes every child with it: a
// server or template that sees the worker (or its own server) go first ends
// each child and everything below it, so that what a filter started goes
// too, whatever process group it joined. Servers and templates lead process
// groups of their own (a signal to the worker's group does not end them
// before their children) and adopt what a killed child leaves (they are
// child subreapers), ending it. The server reaps its children and reports
// each one's wait status on a pipe of that child's; the worker signals a
// child through a pidfd, never by a pid that may have been reused.
//
// A server that does not answer a request in time, or does not report a
// killed child's end within kAdoptedReapLimit, is stopped, wedged or only
// slow: it is retired, never ended for it. It is never asked again (the
// keeper serves new takes from a new server), the plans in its children run
// to their end, and it ends once its last child has ended (each holds it),
// or with the worker. A child whose reaper is retired as silent counts as
// ended once its pidfd shows it has, without its report. A child that ends
// because the worker ended its server (or the server that server was forked
// from) did not crash.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/error.hpp"
#include "vorn/core/mutex.hpp"
#include "vorn/core/unique_fd.hpp"
#include "vorn/host/process.hpp"
#include "vorn/host/children/python_process.hpp"

namespace vorn::host {

// How long a new server may take to be ready (its "R"): an interpreter's
// start and imports, which a loaded machine can stretch to seconds; a server
// that needs longer is taken for stuck. A ready one answers each fork within
// kChildAnswerLimit.
inline constexpr std::chrono::seconds kForkServerStartLimit{60};

class ForkServer : public std::enable_shared_from_this<ForkServer> {
public:
    // Starts `python` with the child script in its serving mode and returns
    // at once; ready() waits for it. Start it from a thread that lives as
    // long as its children should. Error: "failed to spawn python: {}".
    static Result<std::shared_ptr<ForkServer>> start(std::string_view python);

    // Ends the server (its children have ended: each holds the server); a
    // silent one with everything below it, which may be left stopped.
    ~ForkServer();
    ForkServer(const ForkServer&) = delete;
    ForkServer& operator=(const ForkServer&) = delete;

    // A new child, waiting for its first command (LOAD); it holds this
    // server until it has been reaped, and leads a process group of its own,
    // killed before it is reaped. Errors: "fork server ({python}) ended
    // ({how})" when the server has ended or ends before answering, "fork
    // server ({python}) did not answer a fork within {timeout} ms (stopped
    // or wedged)", "fork server ({python}): {text}" for a refused fork or a
    // broken answer; a template's say "template ({python})". A failed server
    // is never asked again; a template that refuses a fork as unsafe fails
    // so, and unsafe() gives why.
    Result<PythonProcess> fork(std::chrono::milliseconds timeout = kChildAnswerLimit) VORN_EXCLUDES(mutex_);

    // A template forked from this server: a process that imports `modules`
    // and then serves forks itself, each child starting with them imported.
    // Returns once it is forked; ready() tells whether it may be forked from.
    // It holds this server until it has ended. Errors as for fork().
    Result<std::shared_ptr<ForkServer>> fork_template(const std::vector<std::string>& modules,
                                                       std::chrono::milliseconds timeout = kChildAnswerLimit)
        VORN_EXCLUDES(mutex_);
    // The first answer of a new server, or of a template once its imports
    // are done: nothing when it may be forked from; else why not ("it runs
    // 3 threads after its imports ...", "... did not get ready within {} s",
    // how it ended), and it is failed.
    // `stop`, when given, gives up the wait (within a tenth of a second)
    // once it is set: a worker that ends does not wait for an import.
    Status ready(std::chrono::milliseconds timeout, const std::atomic<bool>* stop = nullptr) VORN_EXCLUDES(mutex_);

    // Whether it has answered ready: a server that fails before has an
    // interpreter that cannot serve.
    bool served() const VORN_EXCLUDES(mutex_);
    // False once the server has failed or was retired: it is never asked
    // again. Any thread, without waiting for a request in flight.
    bool usable() const { return !retired_.load(); }
    // Why it failed (its first failure's text), once it has.
    std::optional<std::string> failure() const VORN_EXCLUDES(mutex_);
    // Whether it failed by not answering in time, or not reporting a child's
    // end (stopped, wedged or slow). Any thread, as usable().
    bool silent() const { return silent_->load(); }
    // Why a template refused to fork (or to serve at all) as unsafe.
    std::optional<std::string> unsafe() const VORN_EXCLUDES(mutex_);
    // The server's end when it has ended (it is reaped then), else nothing.
    std::optional<ExitStatus> reap_if_ended() VORN_EXCLUDES(mutex_);
    // A child of this server was killed and the server did not report its
    // end within kAdoptedReapLimit: it is stopped, wedged or slow. It is
    // retired, from any thread: never asked again, and not ended, so that
    // its other children run on; their ends are taken from their pidfds.
    void retire_unreported();
    // Ends the server at once with everything below it (its children, a
    // template's children), from any thread: the worker's end, for a retired
    // server whose children have not all ended yet.
    void end_now();
    // Whether the worker ended this server, or the one it was forked from,
    // on purpose (it failed before it served, or the worker ends): the
    // children that end with it did not crash. Any thread, without waiting
    // for a request in flight.
    bool ended_by_worker() const;
    // "fork server ({python})" or "template ({python})", as its texts name it.
    std::string name() const;
    const std::string& python() const { return python_; }
    pid_t pid() const { return pid_; }

private:
    ForkServer(Process server, UniqueFd socket, std::string python, std::shared_ptr<ForkServer> parent = nullptr);
    // Sends a request with `given` descriptors and reads its answer: the
    // new process's pid and pidfd.
    struct Forked {
        pid_t pid = -1;
        UniqueFd pidfd;
    };
    Result<Forked> request(std::string_view text, std::span<const int> given, std::chrono::milliseconds timeout)
        VORN_REQUIRES(mutex_);
    // ready() with the mutex held; at once once it has answered.
    Status first_answer(std::chrono::milliseconds timeout, const std::atomic<bool>* stop) VORN_REQUIRES(mutex_);
    // The server's end, once its socket has closed: waited for a bounded
    // time; how it ended, or "how is not known".
    std::string how_it_ended() VORN_REQUIRES(mutex_);
    // Fails the server for good with `text` (the first failure's text
    // stays). One that has served and still runs is retired: its children
    // may run plans, and its socket stays open (its close would end them).
    // Any other is killed (a silent one with everything below it) and
    // reaped, its socket closed.
    VornError failed(std::string text) VORN_REQUIRES(mutex_);
    // The text of a retirement for an unreported end (retire_unreported,
    // from any thread), taken as the failure when it is the first.
    void take_unreported() VORN_REQUIRES(mutex_);
    // Reaps the server within its bounds; a template whose own server does
    // not report its end has that server retired.
    void reap_server() VORN_REQUIRES(mutex_);

    // Declared first: a template's server outlives it (it reaps the template).
    const std::shared_ptr<ForkServer> parent_;
    const std::string python_;
    const pid_t pid_;
    // Ends the server from any thread (end_now), never once it is reaped.
    const ChildSignal signal_;
    std::atomic<bool> ended_by_worker_{false};
    // Set as it fails or is retired: read without the mutex, which a fork
    // may hold for its time limit.
    std::atomic<bool> retired_{false};
    // Set once a child's end went unreported (retire_unreported).
    std::atomic<bool> unreported_{false};
    // Set once it is known silent; shared with its children's Processes,
    // whose ends are then taken from their pidfds.
    const std::shared_ptr<std::atomic<bool>> silent_ = std::make_shared<std::atomic<bool>>(false);
    mutable Mutex mutex_;  // one request in flight
    Process server_ VORN_GUARDED_BY(mutex_);
    UniqueFd socket_ VORN_GUARDED_BY(mutex_);
    bool served_ VORN_GUARDED_BY(mutex_) = false;
    std::optional<std::string> failure_ VORN_GUARDED_BY(mutex_);
    std::optional<std::string> unsafe_ VORN_GUARDED_BY(mutex_);
};

}  // namespace vorn::host
