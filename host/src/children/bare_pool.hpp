// BarePool: per interpreter, a fork server and the spares forked from it
// ahead of time, which import nothing: a plan without a template only loads
// its filters, and never waits for another plan's imports.
//
// Owns the servers and the waiting spares, under `mutex_`. Servers are
// started, and children started afresh, on the keeper's start thread alone
// (a started interpreter is tied to the thread that starts it: its end ends
// them); any thread takes a spare or forks from a running server, the fork
// itself outside `mutex_`. A server answers one request at a time, within
// the answer limit; one that does not (or does not report a child's end in
// time) is stopped, wedged or slow: it is retired, not ended. It is let go
// of with its waiting spares, a new one serves the next takes, and the
// plans in its children run to their end; it ends with its last child, or
// as the pool is cleared (the worker ends). Nothing is logged and no server
// let go of under `mutex_`: the log's sink may take Python's lock, and a
// server's end may wait for its reaper.
//
// The pool starts, forks and asks processes only through its `Launch`
// (ProcessLaunch for the keeper's own: fork servers and Python children),
// so that its bookkeeping can be driven without a process by the tests.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "keeper_counts.hpp"
#include "vorn/core/mutex.hpp"
#include "vorn/host/children/child_keeper.hpp"
#include "vorn/host/children/fork_server.hpp"

namespace vorn::host {

// What the pool does to processes: a fork server started and ready, a
// child forked from one or started afresh, and whether each has ended.
struct ProcessLaunch {
    using Server = ForkServer;
    using Child = PythonProcess;
    // A server of `python` started and waited for (a wait `stop` gives up).
    Result<std::shared_ptr<ForkServer>> start_server(const std::string& python, const std::atomic<bool>* stop);
    Result<PythonProcess> fork(ForkServer& server, std::chrono::milliseconds limit);
    // Whether the server may still be asked (not failed, not retired), and
    // whether it was retired for its silence; neither waits for a fork in
    // flight.
    bool usable(const ForkServer& server);
    bool silent(const ForkServer& server);
    // Why it failed or was retired.
    std::string failure(const ForkServer& server);
    // "fork server ({python}, pid {pid})".
    std::string describe(const ForkServer& server);
    // Ends it now with everything below it (the worker ends).
    void end_now(ForkServer& server);
    // Started afresh, tied to the calling thread (the keeper's start thread).
    Result<PythonProcess> start(const std::string& python);
    std::optional<ExitStatus> ended(PythonProcess& child);
    // Whether a child's end was the worker's doing (its server ended).
    bool ended_by_worker(const PythonProcess& child);
    // The server a child was forked from; null for one started afresh.
    std::shared_ptr<ForkServer> server_of(const PythonProcess& child);
    pid_t pid(const PythonProcess& child);
    std::optional<ExitStatus> ended(ForkServer& server);
};

template <class Launch>
class BasicBarePool {
public:
    using Server = typename Launch::Server;
    using Child = typename Launch::Child;
    using ServerPtr = std::shared_ptr<Server>;

    BasicBarePool(const ChildKeeperOptions& options, KeeperCounts& counts, Launch launch = {})
        : options_(options), counts_(counts), launch_(std::move(launch)) {}

    // The longest-waiting spare of `python`, if it has one.
    std::optional<Child> take_spare(std::string_view python) VORN_EXCLUDES(mutex_);
    // The running server of `python`, if it has one.
    ServerPtr server_of(std::string_view python) const VORN_EXCLUDES(mutex_);
    // A child forked from `python`'s `server`; nothing when the server fails
    // (it is let go of, and logged as retired when it did not answer).
    std::optional<Child> fork_from(const std::string& python, const ServerPtr& server)
        VORN_EXCLUDES(mutex_);
    // On the start thread: `python`'s server, started and waited for when it
    // has none running (a wait that `stop` gives up); a retired one is let
    // go of first.
    Result<ServerPtr> ensure_server(const std::string& python, const std::atomic<bool>* stop)
        VORN_EXCLUDES(mutex_);
    // On the start thread: a child forked from `python`'s server, or started
    // afresh with `spawn` or when no server can serve. A server that cannot
    // start fails a `spare` with its reason; a plan's child is then started,
    // and shows the interpreter's own failure.
    Result<Child> start_child(const std::string& python, bool spawn, bool spare,
                                      const std::atomic<bool>* stop) VORN_EXCLUDES(mutex_);

    // After a take's LOAD: how many spares of `python` to start now so that it
    // has its number ready or on the way (counted as starting). A child of
    // its started on demand (`on_demand`) lets spares start again after one
    // failed or died.
    std::size_t spares_wanted(std::string_view python, bool on_demand) VORN_EXCLUDES(mutex_);
    // On the start thread: one spare started and kept (none once `stop` is
    // set); what was let go of to keep the bound goes into `ended`. The start
    // spares_wanted counted is uncounted whatever happens, a throw included.
    void start_spare(const std::string& python, const std::atomic<bool>* stop, std::vector<Child>& ended)
        VORN_EXCLUDES(mutex_);
    // A spare found dead when taken: none of `python` is started again until
    // a child started on demand has started. When its fork server ended,
    // the server's other waiting spares, dead with it, go into `ended`, and
    // one line names the server and them.
    void spare_died(std::string_view python, const Child& spare, const ExitStatus& status, std::vector<Child>& ended)
        VORN_EXCLUDES(mutex_);
    // On the start thread: spares that died, waited past their lifetime or
    // were forked by a retired server, into `ended`; servers that ended,
    // were retired or have not forked for as long are let go of. A server
    // that ended with its spares is logged once, naming them.
    void check(std::vector<Child>& ended) VORN_EXCLUDES(mutex_);
    // Everything it holds, let go of: the spares into `ended`. Servers let
    // go of before whose children have not all ended yet (retired ones) are
    // ended now with everything below them: the worker ends.
    void clear(std::vector<Child>& ended) VORN_EXCLUDES(mutex_);

    std::size_t spare_count() const VORN_EXCLUDES(mutex_);
    // Whether anything (a spare, a server) is held.
    bool empty() const VORN_EXCLUDES(mutex_);
    Launch& launch() { return launch_; }
    // The first broken promise of the pool's bookkeeping, if any: no empty
    // list of spares, no more spares than kMaxSpares, no start counted for
    // an interpreter that has none on the way beyond `on_the_way`.
    std::optional<std::string> broken() const VORN_EXCLUDES(mutex_);
    // Spares being started now, all interpreters together.
    std::size_t starting() const VORN_EXCLUDES(mutex_);

private:
    using Clock = std::chrono::steady_clock;
    struct Spare {
        Child process;
        Clock::time_point since;
    };
    struct Running {
        ServerPtr server;
        Clock::time_point used;
    };

    // One spare's start counted in `starting_`: uncounted once, when the
    // start is settled (under the mutex) or when the scope ends, whatever
    // the start threw.
    struct CountedStart {
        CountedStart(BasicBarePool& pool, std::string python) : pool(pool), python(std::move(python)) {}
        ~CountedStart();
        CountedStart(const CountedStart&) = delete;
        CountedStart& operator=(const CountedStart&) = delete;

        BasicBarePool& pool;
        const std::string python;
        bool settled = false;
    };
    void settle(CountedStart& start) VORN_REQUIRES(mutex_);
    // A spare found ended while it waited, told after the mutex.
    struct Died {
        std::string python;
        ServerPtr server;  // the one it was forked from, if any
        pid_t pid;
        ExitStatus status;
    };

    // False when `server` was no longer `python`'s (another caller let go
    // of it first). It is remembered, to be ended with the pool should it
    // outlive it.
    bool drop_server(const std::string& python, const ServerPtr& server) VORN_EXCLUDES(mutex_);
    // Lets go of `python`'s `server`, which failed with `why`; the caller
    // that does says so: retired (a silent one), or at debug level.
    void let_go(const std::string& python, const ServerPtr& server, const std::string& why) VORN_EXCLUDES(mutex_);
    void remember_dropped(const ServerPtr& server) VORN_REQUIRES(mutex_);
    std::size_t spare_count_locked() const VORN_REQUIRES(mutex_);
    // The longest-waiting spare of all, let go of past kMaxSpares; its
    // interpreter's server goes into `dropped` when it was the last.
    std::optional<Child> evict_oldest_spare(ServerPtr& dropped) VORN_REQUIRES(mutex_);
    // The lines of spares that ended while they waited: one per fork server
    // that ended with them, else one per spare.
    void log_died(const std::vector<Died>& died) VORN_EXCLUDES(mutex_);

    const ChildKeeperOptions& options_;
    KeeperCounts& counts_;
    Launch launch_;
    mutable Mutex mutex_;
    // Waiting spares by interpreter, the longest-waiting first; no list is empty.
    std::map<std::string, std::deque<Spare>, std::less<>> spares_ VORN_GUARDED_BY(mutex_);
    // Spares being started, by interpreter.
    std::map<std::string, std::size_t, std::less<>> starting_ VORN_GUARDED_BY(mutex_);
    // Interpreters whose spare failed to start or died while it waited: none
    // is started again until a child of theirs started on demand, so a
    // broken interpreter is not restarted in a loop.
    std::set<std::string, std::less<>> held_back_ VORN_GUARDED_BY(mutex_);
    std::map<std::string, Running, std::less<>> servers_ VORN_GUARDED_BY(mutex_);
    // Servers let go of: each lives on while a child of its lives (a
    // retired one's plans run to their end), and is ended by clear() if so.
    std::vector<std::weak_ptr<Server>> dropped_ VORN_GUARDED_BY(mutex_);
};

using BarePool = BasicBarePool<ProcessLaunch>;
extern template class BasicBarePool<ProcessLaunch>;

}  // namespace vorn::host
