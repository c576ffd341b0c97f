#include "bare_pool.hpp"

#include "keeper_log.hpp"

namespace vorn::host {

std::optional<PythonProcess> BarePool::take_spare(std::string_view python) {
    MutexLock lock(mutex_);
    auto it = spares_.find(python);
    if (it == spares_.end()) return std::nullopt;
    PythonProcess child = std::move(it->second.front().process);
    it->second.pop_front();
    if (it->second.empty()) spares_.erase(it);
    return child;
}

std::shared_ptr<ForkServer> BarePool::server_of(std::string_view python) const {
    MutexLock lock(mutex_);
    auto it = servers_.find(python);
    return it == servers_.end() ? nullptr : it->second.server;
}

void BarePool::drop_server(const std::string& python, const std::shared_ptr<ForkServer>& server) {
    std::shared_ptr<ForkServer> dropped;  // let go of after the lock
    MutexLock lock(mutex_);
    auto it = servers_.find(python);
    if (it != servers_.end() && it->second.server == server) {
        dropped = std::move(it->second.server);
        servers_.erase(it);
    }
}

std::optional<PythonProcess> BarePool::fork_from(const std::string& python, const std::shared_ptr<ForkServer>& server) {
    auto child = server->fork(options_.answer_limit);
    if (child) {
        counts_.started.fetch_add(1);
        counts_.forked.fetch_add(1);
        MutexLock lock(mutex_);
        if (auto it = servers_.find(python); it != servers_.end()) it->second.used = options_.now();
        return std::move(*child);
    }
    if (!server->usable()) {
        if (server->silent()) {
            keeper_log(wire::LogLevel::Warn, "fork server (" + python + ") did not answer a fork within " +
                                                 std::to_string(options_.answer_limit.count()) +
                                                 " ms (stopped or wedged); it is replaced");
        } else {
            keeper_log(wire::LogLevel::Debug, child.error().message());
        }
        drop_server(python, server);
    }
    return std::nullopt;
}

Result<std::shared_ptr<ForkServer>> BarePool::ensure_server(const std::string& python, const std::atomic<bool>* stop) {
    if (auto running = server_of(python)) return running;
    VORN_TRY(std::shared_ptr<ForkServer> server, ForkServer::start(python));
    VORN_CHECK(server->ready(kForkServerStartLimit, stop));
    MutexLock lock(mutex_);
    servers_.insert_or_assign(python, Server{server, options_.now()});
    return server;
}

Result<PythonProcess> BarePool::start_child(const std::string& python, bool spawn, bool spare,
                                            const std::atomic<bool>* stop) {
    // Forked children are preferred even for a worker's first plan: the
    // server outlives the worker for a moment and ends each child with what
    // it started, which a child started directly does only while it can
    // still run its own handler. A server that fails a fork is dropped: the
    // next attempt starts another.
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
    auto child = PythonProcess::start(python, ChildLifetime::DieWithSpawningThread);
    if (child) counts_.started.fetch_add(1);
    return child;
}

std::size_t BarePool::spares_wanted(std::string_view python, bool on_demand) {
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

std::size_t BarePool::spare_count_locked() const {
    std::size_t n = 0;
    for (const auto& [name, list] : spares_) n += list.size();
    return n;
}

std::optional<PythonProcess> BarePool::evict_oldest_spare() {
    if (spare_count_locked() <= kMaxSpares) return std::nullopt;
    auto oldest = spares_.begin();
    for (auto it = spares_.begin(); it != spares_.end(); ++it)
        if (it->second.front().since < oldest->second.front().since) oldest = it;
    PythonProcess evicted = std::move(oldest->second.front().process);
    oldest->second.pop_front();
    if (oldest->second.empty()) {
        // Its interpreter is the least used of those with spares: its server goes too.
        servers_.erase(oldest->first);
        spares_.erase(oldest);
    }
    return evicted;
}

void BarePool::start_spare(const std::string& python, const std::atomic<bool>* stop,
                           std::vector<PythonProcess>& ended) {
    auto done_starting = [&]() VORN_REQUIRES(mutex_) {
        if (auto it = starting_.find(python); it != starting_.end() && --it->second == 0) starting_.erase(it);
    };
    {
        MutexLock lock(mutex_);
        // A spare of the same take that failed before this one's turn.
        if (held_back_.contains(python)) return done_starting();
    }
    auto child = start_child(python, false, true, stop);
    MutexLock lock(mutex_);
    done_starting();
    if (!child) {
        // The next take starts its child on demand, which either works (and
        // spares start again) or fails with its own cause.
        keeper_log(wire::LogLevel::Warn, "spare child not started: " + child.error().message());
        held_back_.insert(python);
        return;
    }
    spares_[python].push_back(Spare{std::move(*child), options_.now()});
    if (auto evicted = evict_oldest_spare()) ended.push_back(std::move(*evicted));
}

void BarePool::spare_died(std::string_view python, const ExitStatus& status) {
    keeper_log(wire::LogLevel::Warn, "spare python child (" + std::string(python) + ") ended while it waited (" +
                                         exit_status_text(status) + "); the next plan starts its own");
    MutexLock lock(mutex_);
    held_back_.insert(std::string(python));
}

void BarePool::check(std::vector<PythonProcess>& ended) {
    // Whether each server ended is asked outside the mutex: a fork may hold
    // the server's own lock for the answer limit.
    std::vector<std::pair<std::string, std::shared_ptr<ForkServer>>> servers;
    {
        MutexLock lock(mutex_);
        for (const auto& [python, s] : servers_)
            if (options_.now() - s.used >= options_.spare_lifetime) servers.emplace_back(python, s.server);
            else servers.emplace_back(std::string(), s.server);
    }
    for (auto& [python, server] : servers) {
        const bool expired = !python.empty();
        if (expired || server->reap_if_ended()) drop_server(expired ? python : server->python(), server);
    }
    std::vector<std::pair<std::string, ExitStatus>> died;
    MutexLock lock(mutex_);
    const auto now = options_.now();
    for (auto list = spares_.begin(); list != spares_.end();) {
        auto& waiting = list->second;
        for (auto it = waiting.begin(); it != waiting.end();) {
            auto status = it->process.reap_if_ended();
            if (status || now - it->since >= options_.spare_lifetime) {
                if (status) died.emplace_back(list->first, *status);
                ended.push_back(std::move(it->process));
                it = waiting.erase(it);
            } else {
                ++it;
            }
        }
        list = waiting.empty() ? spares_.erase(list) : std::next(list);
    }
    for (const auto& [python, status] : died) {
        keeper_log(wire::LogLevel::Warn, "spare python child (" + python + ") ended while it waited (" +
                                             exit_status_text(status) + "); the next plan starts its own");
        held_back_.insert(python);
    }
}

void BarePool::clear(std::vector<PythonProcess>& ended) {
    std::map<std::string, Server, std::less<>> servers;
    MutexLock lock(mutex_);
    for (auto& [python, list] : spares_)
        for (Spare& spare : list) ended.push_back(std::move(spare.process));
    spares_.clear();
    servers = std::move(servers_);
    servers_.clear();
}

std::size_t BarePool::spare_count() const {
    MutexLock lock(mutex_);
    return spare_count_locked();
}

bool BarePool::empty() const {
    MutexLock lock(mutex_);
    return spares_.empty() && servers_.empty();
}

}  // namespace vorn::host
