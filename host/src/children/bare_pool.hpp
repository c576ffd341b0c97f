// BarePool: per interpreter, a fork server and the spares forked from it
// ahead of time, which import nothing: a plan without a template only loads
// its filters, and never waits for another plan's imports.
//
// Owns the servers and the waiting spares, under `mutex_`. Servers are
// started, and children started afresh, on the keeper's start thread alone
// (a started interpreter is tied to the thread that starts it: its end ends
// them); any thread takes a spare or forks from a running server, the fork
// itself outside `mutex_` (a server answers one request at a time, within
// the answer limit, or is dropped as stopped or wedged and replaced).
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

class BarePool {
public:
    BarePool(const ChildKeeperOptions& options, KeeperCounts& counts) : options_(options), counts_(counts) {}

    // The longest-waiting spare of `python`, if it has one.
    std::optional<PythonProcess> take_spare(std::string_view python) VORN_EXCLUDES(mutex_);
    // The running server of `python`, if it has one.
    std::shared_ptr<ForkServer> server_of(std::string_view python) const VORN_EXCLUDES(mutex_);
    // A child forked from `python`'s `server`; nothing when the server fails
    // (it is dropped, and logged when it did not answer).
    std::optional<PythonProcess> fork_from(const std::string& python, const std::shared_ptr<ForkServer>& server)
        VORN_EXCLUDES(mutex_);
    // On the start thread: `python`'s server, started and waited for when it
    // has none (a wait that `stop` gives up).
    Result<std::shared_ptr<ForkServer>> ensure_server(const std::string& python, const std::atomic<bool>* stop)
        VORN_EXCLUDES(mutex_);
    // On the start thread: a child forked from `python`'s server, or started
    // afresh with `spawn` or when no server can serve. A server that cannot
    // start fails a `spare` with its reason; a plan's child is then started,
    // and shows the interpreter's own failure.
    Result<PythonProcess> start_child(const std::string& python, bool spawn, bool spare,
                                      const std::atomic<bool>* stop) VORN_EXCLUDES(mutex_);

    // After a take's LOAD: how many spares of `python` to start now so that it
    // has its number ready or on the way (counted as starting). A child of
    // its started on demand (`on_demand`) lets spares start again after one
    // failed or died.
    std::size_t spares_wanted(std::string_view python, bool on_demand) VORN_EXCLUDES(mutex_);
    // On the start thread: one spare started and kept; what was let go of to
    // keep the bound goes into `ended`.
    void start_spare(const std::string& python, const std::atomic<bool>* stop, std::vector<PythonProcess>& ended)
        VORN_EXCLUDES(mutex_);
    // A spare found dead when taken: none of `python` is started again until
    // a child started on demand has started.
    void spare_died(std::string_view python, const ExitStatus& status) VORN_EXCLUDES(mutex_);
    // On the start thread: spares that died or waited past their lifetime,
    // into `ended`; servers that ended or have not forked for as long are
    // let go of.
    void check(std::vector<PythonProcess>& ended) VORN_EXCLUDES(mutex_);
    // Everything it holds, let go of: the spares into `ended`.
    void clear(std::vector<PythonProcess>& ended) VORN_EXCLUDES(mutex_);

    std::size_t spare_count() const VORN_EXCLUDES(mutex_);
    // Whether anything (a spare, a server) is held.
    bool empty() const VORN_EXCLUDES(mutex_);

private:
    using Clock = std::chrono::steady_clock;
    struct Spare {
        PythonProcess process;
        Clock::time_point since;
    };
    struct Server {
        std::shared_ptr<ForkServer> server;
        Clock::time_point used;
    };

    void drop_server(const std::string& python, const std::shared_ptr<ForkServer>& server) VORN_EXCLUDES(mutex_);
    std::size_t spare_count_locked() const VORN_REQUIRES(mutex_);
    // The longest-waiting spare of all, let go of past kMaxSpares.
    std::optional<PythonProcess> evict_oldest_spare() VORN_REQUIRES(mutex_);

    const ChildKeeperOptions& options_;
    KeeperCounts& counts_;
    mutable Mutex mutex_;
    // Waiting spares by interpreter, the longest-waiting first; no list is empty.
    std::map<std::string, std::deque<Spare>, std::less<>> spares_ VORN_GUARDED_BY(mutex_);
    // Spares being started, by interpreter.
    std::map<std::string, std::size_t, std::less<>> starting_ VORN_GUARDED_BY(mutex_);
    // Interpreters whose spare failed to start or died while it waited: none
    // is started again until a child of theirs started on demand, so a
    // broken interpreter is not restarted in a loop.
    std::set<std::string, std::less<>> held_back_ VORN_GUARDED_BY(mutex_);
    // A server dropped here lives on while a child of its lives.
    std::map<std::string, Server, std::less<>> servers_ VORN_GUARDED_BY(mutex_);
};

}  // namespace vorn::host
