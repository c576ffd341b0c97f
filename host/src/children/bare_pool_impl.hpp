// The definitions of BasicBarePool: included where the pool is made for a
// launch (bare_pool.cpp for the keeper's own; the tests for their stand-in).
#pragma once

#include <iterator>
#include <utility>

#include "bare_pool.hpp"
#include "keeper_log.hpp"

namespace vorn::host {

// What a retired server's line says after why it was retired.
inline constexpr std::string_view kRetiredText =
    "; it is retired: it forks nothing more, the plans in its children run to their end, and a new server "
    "serves the next";

template <class Launch>
BasicBarePool<Launch>::CountedStart::~CountedStart() {
    if (settled) return;
    MutexLock lock(pool.mutex_);
    pool.settle(*this);
}

template <class Launch>
void BasicBarePool<Launch>::settle(CountedStart& start) {
    if (std::exchange(start.settled, true)) return;
    if (auto it = starting_.find(start.python); it != starting_.end() && --it->second == 0) starting_.erase(it);
}

template <class Launch>
auto BasicBarePool<Launch>::take_spare(std::string_view python) -> std::optional<Child> {
    MutexLock lock(mutex_);
    auto it = spares_.find(python);
    if (it == spares_.end()) return std::nullopt;
    Child child = std::move(it->second.front().process);
    it->second.pop_front();
    if (it->second.empty()) spares_.erase(it);
    return child;
}

template <class Launch>
auto BasicBarePool<Launch>::server_of(std::string_view python) const -> ServerPtr {
    MutexLock lock(mutex_);
    auto it = servers_.find(python);
    return it == servers_.end() ? nullptr : it->second.server;
}

template <class Launch>
void BasicBarePool<Launch>::remember_dropped(const ServerPtr& server) {
    std::erase_if(dropped_, [](const std::weak_ptr<Server>& w) { return w.expired(); });
    dropped_.push_back(server);
}

template <class Launch>
bool BasicBarePool<Launch>::drop_server(const std::string& python, const ServerPtr& server) {
    ServerPtr dropped;  // let go of after the lock
    MutexLock lock(mutex_);
    auto it = servers_.find(python);
    if (it == servers_.end() || it->second.server != server) return false;
    dropped = std::move(it->second.server);
    servers_.erase(it);
    remember_dropped(dropped);
    return true;
}

template <class Launch>
void BasicBarePool<Launch>::let_go(const std::string& python, const ServerPtr& server, const std::string& why) {
    // Several takes may fork from a server that stopped answering: the one
    // that lets go of it says so.
    if (!drop_server(python, server)) return;
    if (launch_.silent(*server)) {
        keeper_log(wire::LogLevel::Warn, why + std::string(kRetiredText));
    } else {
        keeper_log(wire::LogLevel::Debug, why);
    }
}

template <class Launch>
auto BasicBarePool<Launch>::fork_from(const std::string& python, const ServerPtr& server) -> std::optional<Child> {
    auto child = launch_.fork(*server, options_.answer_limit);
    if (child) {
        counts_.started.fetch_add(1);
        counts_.forked.fetch_add(1);
        MutexLock lock(mutex_);
        if (auto it = servers_.find(python); it != servers_.end()) it->second.used = options_.now();
        return std::move(*child);
    }
    if (!launch_.usable(*server)) let_go(python, server, child.error().message());
    return std::nullopt;
}

template <class Launch>
auto BasicBarePool<Launch>::ensure_server(const std::string& python, const std::atomic<bool>* stop)
    -> Result<ServerPtr> {
    if (auto running = server_of(python)) {
        if (launch_.usable(*running)) return running;
        // Retired since (a child's end it did not report): a new one serves.
        let_go(python, running, launch_.failure(*running));
    }
    VORN_TRY(ServerPtr server, launch_.start_server(python, stop));
    ServerPtr replaced;  // let go of after the lock
    MutexLock lock(mutex_);
    auto [it, inserted] = servers_.try_emplace(python, Running{server, options_.now()});
    if (!inserted) {
        replaced = std::exchange(it->second, Running{server, options_.now()}).server;
        remember_dropped(replaced);
    }
    return server;
}

template <class Launch>
auto BasicBarePool<Launch>::start_child(const std::string& python, bool spawn, bool spare,
                                        const std::atomic<bool>* stop) -> Result<Child> {
    // Forked children are preferred even for a worker's first plan: the
    // server outlives the worker for a moment and ends each child with what
    // it started, which a child started directly does only while it can
    // still run its own handler. A server that fails a fork is let go of:
    // the next attempt starts another.
    for (int attempt = 0; attempt < 2 && !spawn && options_.spares; ++attempt) {
        auto server = ensure_server(python, stop);
        if (server) {
            if (auto child = fork_from(python, *server)) return std::move(*child);
        } else if (spare) {
            return std::unexpected(std::move(server).error());
        } else {
            keeper_log(wire::LogLevel::Debug, server.error().message());
            break;
        }
    }
    auto child = launch_.start(python);
    if (child) counts_.started.fetch_add(1);
    return child;
}

template <class Launch>
std::size_t BasicBarePool<Launch>::spares_wanted(std::string_view python, bool on_demand) {
    MutexLock lock(mutex_);
    if (on_demand) held_back_.erase(std::string(python));
    if (!options_.spares || held_back_.contains(python)) return 0;
    auto waiting = spares_.find(python);
    auto coming = starting_.find(python);
    const std::size_t have = (waiting == spares_.end() ? 0 : waiting->second.size()) +
                             (coming == starting_.end() ? 0 : coming->second);
    if (have >= kSparesPerInterpreter) return 0;
    const std::size_t wanted = kSparesPerInterpreter - have;
    starting_[std::string(python)] += wanted;
    return wanted;
}

template <class Launch>
std::size_t BasicBarePool<Launch>::spare_count_locked() const {
    std::size_t n = 0;
    for (const auto& [name, list] : spares_) n += list.size();
    return n;
}

template <class Launch>
auto BasicBarePool<Launch>::evict_oldest_spare(ServerPtr& dropped) -> std::optional<Child> {
    if (spare_count_locked() <= kMaxSpares) return std::nullopt;
    auto oldest = spares_.begin();
    for (auto it = spares_.begin(); it != spares_.end(); ++it)
        if (it->second.front().since < oldest->second.front().since) oldest = it;
    Child evicted = std::move(oldest->second.front().process);
    oldest->second.pop_front();
    if (oldest->second.empty()) {
        // Its interpreter is the least used of those with spares: its server goes too.
        if (auto server = servers_.find(oldest->first); server != servers_.end()) {
            dropped = std::move(server->second.server);
            servers_.erase(server);
            remember_dropped(dropped);
        }
        spares_.erase(oldest);
    }
    return evicted;
}

template <class Launch>
void BasicBarePool<Launch>::start_spare(const std::string& python, const std::atomic<bool>* stop,
                                        std::vector<Child>& ended) {
    CountedStart counted(*this, python);
    {
        MutexLock lock(mutex_);
        // A spare of the same take that failed before this one's turn, or
        // a worker that ends.
        if (held_back_.contains(python) || (stop && stop->load())) return;
    }
    auto child = start_child(python, false, true, stop);
    ServerPtr dropped;  // let go of after the lock
    {
        MutexLock lock(mutex_);
        settle(counted);
        if (child) {
            spares_[python].push_back(Spare{std::move(*child), options_.now()});
            if (auto evicted = evict_oldest_spare(dropped)) ended.push_back(std::move(*evicted));
            return;
        }
        // The next take starts its child on demand, which either works (and
        // spares start again) or fails with its own cause.
        held_back_.insert(python);
    }
    keeper_log(wire::LogLevel::Warn, "spare child not started: " + child.error().message());
}

template <class Launch>
void BasicBarePool<Launch>::spare_died(std::string_view python, const Child& spare, const ExitStatus& status,
                                       std::vector<Child>& ended) {
    const std::string name(python);
    ServerPtr server = launch_.server_of(spare);
    // Asked outside the mutex, as in check().
    const bool server_ended = server && launch_.ended(*server);
    std::vector<Died> died{Died{name, server, launch_.pid(spare), status}};
    {
        MutexLock lock(mutex_);
        held_back_.insert(name);
        if (auto list = spares_.find(name); server_ended && list != spares_.end()) {
            auto& waiting = list->second;
            for (auto it = waiting.begin(); it != waiting.end();) {
                if (launch_.server_of(it->process) != server) {
                    ++it;
                    continue;
                }
                died.push_back(Died{name, server, launch_.pid(it->process),
                                    launch_.ended(it->process).value_or(ExitStatus{})});
                ended.push_back(std::move(it->process));
                it = waiting.erase(it);
            }
            if (waiting.empty()) spares_.erase(list);
        }
    }
    if (server_ended) drop_server(name, server);
    log_died(died);
}

template <class Launch>
void BasicBarePool<Launch>::check(std::vector<Child>& ended) {
    // Whether each server ended is asked outside the mutex: a fork may hold
    // the server's own lock for the answer limit.
    struct Held {
        std::string python;
        ServerPtr server;
        bool expired;
    };
    std::vector<Held> servers;
    {
        MutexLock lock(mutex_);
        for (const auto& [python, s] : servers_)
            servers.push_back(Held{python, s.server, options_.now() - s.used >= options_.spare_lifetime});
    }
    for (const Held& held : servers) {
        if (!launch_.usable(*held.server) && !launch_.ended(*held.server)) {
            let_go(held.python, held.server, launch_.failure(*held.server));
        } else if (held.expired || launch_.ended(*held.server)) {
            // An end is told with the spares that ended with it.
            drop_server(held.python, held.server);
        }
    }
    std::vector<Died> died;
    // Spares of a retired server whose own end is not seen yet.
    std::vector<Died> unseen;
    {
        MutexLock lock(mutex_);
        const auto now = options_.now();
        for (auto list = spares_.begin(); list != spares_.end();) {
            auto& waiting = list->second;
            for (auto it = waiting.begin(); it != waiting.end();) {
                auto status = launch_.ended(it->process);
                ServerPtr server = launch_.server_of(it->process);
                // A retired server's spares go too: it forks nothing more,
                // and ends once its last child has.
                const bool retired = server && !launch_.usable(*server);
                if (status || retired || now - it->since >= options_.spare_lifetime) {
                    // One that ended with a server the worker ended holds
                    // nothing back: its interpreter is not the cause.
                    const bool by_worker = launch_.ended_by_worker(it->process);
                    if (status && !by_worker) {
                        died.push_back(Died{list->first, std::move(server), launch_.pid(it->process), *status});
                    } else if (retired && !by_worker) {
                        unseen.push_back(Died{list->first, std::move(server), launch_.pid(it->process), ExitStatus{}});
                    }
                    ended.push_back(std::move(it->process));
                    it = waiting.erase(it);
                } else {
                    ++it;
                }
            }
            list = waiting.empty() ? spares_.erase(list) : std::next(list);
        }
        for (const Died& d : died) held_back_.insert(d.python);
    }
    // A server seen ended (killed) before its spares' parent-death signal
    // reached them (a loaded machine) took them along all the same: they
    // are told with it, as when a take finds one of them dead, not let go
    // of without a word. Whether it ended is asked outside the mutex.
    std::erase_if(unseen, [&](const Died& d) { return !launch_.ended(*d.server); });
    if (!unseen.empty()) {
        MutexLock lock(mutex_);
        for (const Died& d : unseen) held_back_.insert(d.python);
    }
    died.insert(died.end(), std::make_move_iterator(unseen.begin()), std::make_move_iterator(unseen.end()));
    log_died(died);
}

template <class Launch>
void BasicBarePool<Launch>::log_died(const std::vector<Died>& died) {
    std::vector<bool> told(died.size(), false);
    for (std::size_t i = 0; i < died.size(); ++i) {
        if (told[i]) continue;
        const ServerPtr& server = died[i].server;
        // Killed or crashed, a fork server takes its spares along: one line
        // names it and them.
        const auto end = server ? launch_.ended(*server) : std::nullopt;
        if (!end) {
            told[i] = true;
            keeper_log(wire::LogLevel::Warn, "spare python child (" + died[i].python + ") ended while it waited (" +
                                                 exit_status_text(died[i].status) + "); the next plan starts its own");
            continue;
        }
        std::string pids;
        std::size_t n = 0;
        for (std::size_t j = i; j < died.size(); ++j) {
            if (died[j].server != server) continue;
            told[j] = true;
            pids += (n++ ? ", " : "") + std::to_string(died[j].pid);
        }
        keeper_log(wire::LogLevel::Warn, launch_.describe(*server) + " ended (" + exit_status_text(*end) +
                                             "), and with it its " +
                                             (n == 1 ? "waiting spare (pid " : std::to_string(n) + " waiting spares (pids ") +
                                             pids + "); the next plan starts its own");
    }
}

template <class Launch>
void BasicBarePool<Launch>::clear(std::vector<Child>& ended) {
    std::map<std::string, Running, std::less<>> servers;  // let go of after the lock
    std::vector<ServerPtr> outliving;
    {
        MutexLock lock(mutex_);
        for (auto& [python, list] : spares_)
            for (Spare& spare : list) ended.push_back(std::move(spare.process));
        spares_.clear();
        servers = std::move(servers_);
        servers_.clear();
        for (const std::weak_ptr<Server>& w : dropped_)
            if (auto server = w.lock()) outliving.push_back(std::move(server));
        dropped_.clear();
    }
    for (const ServerPtr& server : outliving) launch_.end_now(*server);
}

template <class Launch>
std::size_t BasicBarePool<Launch>::spare_count() const {
    MutexLock lock(mutex_);
    return spare_count_locked();
}

template <class Launch>
bool BasicBarePool<Launch>::empty() const {
    MutexLock lock(mutex_);
    return spares_.empty() && servers_.empty();
}

template <class Launch>
std::size_t BasicBarePool<Launch>::starting() const {
    MutexLock lock(mutex_);
    std::size_t n = 0;
    for (const auto& [python, count] : starting_) n += count;
    return n;
}

template <class Launch>
std::optional<std::string> BasicBarePool<Launch>::broken() const {
    MutexLock lock(mutex_);
    for (const auto& [python, list] : spares_)
        if (list.empty()) return "an empty list of spares is kept for " + python;
    if (spare_count_locked() > kMaxSpares)
        return std::to_string(spare_count_locked()) + " spares wait, more than " + std::to_string(kMaxSpares);
    for (const auto& [python, count] : starting_)
        if (count == 0) return "a start of none is counted for " + python;
    for (const auto& [python, s] : servers_)
        if (!s.server) return "no server is held for " + python;
    return std::nullopt;
}

}  // namespace vorn::host
