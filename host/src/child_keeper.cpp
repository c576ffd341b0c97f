#include "vorn/host/child_keeper.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "vorn/host/fork_server.hpp"
#include "vorn/host/process.hpp"
#include "vorn/host/recent_imports.hpp"
#include "vorn/wire/log.hpp"

namespace vorn::host {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kLogTarget = "vornify_worker::python_process";

// A child that ended before its first command, and why when `cause` is
// given. A cause from a child that closed its replies already says how it
// ended; that is not said twice.
std::string ended_early(std::string_view python, const ExitStatus& status, std::string_view cause = {}) {
    const std::string how = "(" + exit_status_text(status) + ")";
    std::string text = "python child (" + std::string(python) + ") ended before its first command";
    if (cause.find(how) == std::string_view::npos) text += " " + how;
    if (!cause.empty()) text += ": " + std::string(cause);
    return text;
}

std::string ended_while_waiting(std::string_view python, const ExitStatus& status) {
    return "spare python child (" + std::string(python) + ") ended while it waited (" + exit_status_text(status) +
           "); the next plan starts its own";
}

}  // namespace

struct ChildKeeper::Core : std::enable_shared_from_this<Core> {
    struct Spare {
        PythonProcess process;
        Clock::time_point since;
        std::vector<std::string> preload;  // what it imports (sorted)
    };
    struct Server {
        std::shared_ptr<ForkServer> server;
        Clock::time_point used;
    };

    explicit Core(ChildKeeperOptions o) : options(o) {}

    ChildKeeperOptions options;
    mutable std::mutex mutex;
    std::condition_variable wake;
    mutable std::condition_variable idle;
    std::deque<std::move_only_function<void()>> jobs;
    bool running_job = false;
    bool stopping = false;
    // Waiting spares by interpreter, the longest-waiting first; no list is empty.
    std::map<std::string, std::deque<Spare>, std::less<>> spares;
    // Spares being started, by interpreter.
    std::map<std::string, std::size_t, std::less<>> starting;
    // What each interpreter's spares import while they wait.
    RecentImports imports;
    // Interpreters whose spare failed to start or died while it waited: none
    // is started again until a child of theirs has started on demand, so a
    // broken interpreter is not restarted in a loop.
    std::set<std::string, std::less<>> held_back;
    // Fork servers by interpreter; touched on the keeper's thread only. A
    // server dropped here lives on while a child of its lives.
    std::map<std::string, Server, std::less<>> servers;
    std::atomic<std::uint64_t> started{0};
    std::atomic<std::uint64_t> forked{0};
    std::atomic<std::uint64_t> spares_taken{0};
    std::atomic<std::uint64_t> ended{0};
    std::thread thread;

    void post(std::move_only_function<void()> job) {
        {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
        }
        wake.notify_one();
    }

    // Ends a child on this thread: SHUTDOWN, kill, reap.
    void end(std::unique_ptr<SharedPythonProcess> child) {
        child.reset();
        ended.fetch_add(1);
    }

    // A child of `python`, on the keeper's thread: forked by the
    // interpreter's fork server when it has one that works (a spare starts
    // one when there is none), else started. A server that fails before its
    // first fork fails the spare with how it ended; a server that fails
    // later is dropped, and the child is started instead.
    Result<PythonProcess> start(std::string_view python, bool spare, const std::vector<std::string>& preload = {}) {
        auto it = servers.find(python);
        if (it == servers.end() && spare && options.spares) {
            auto server = ForkServer::start(python);
            if (!server) return std::unexpected(std::move(server).error());
            it = servers.emplace(std::string(python), Server{std::move(*server), Clock::now()}).first;
        }
        if (it != servers.end()) {
            std::shared_ptr<ForkServer> server = it->second.server;
            auto child = server->fork(preload);
            if (child) {
                it->second.used = Clock::now();
                started.fetch_add(1);
                forked.fetch_add(1);
                return child;
            }
            if (!server->usable()) {
                servers.erase(it);
                wire::log_event(wire::LogLevel::Debug, kLogTarget, child.error().message());
                if (spare && !server->served()) {
                    auto status = server->reap_if_ended();
                    return std::unexpected(
                        status ? VornError::other(ended_early(python, *status)) : std::move(child).error());
                }
            }
        }
        auto child = PythonProcess::start(python, ChildLifetime::DieWithSpawningThread, preload);
        if (child) started.fetch_add(1);
        return child;
    }

    static std::size_t spare_count_of(const std::map<std::string, std::deque<Spare>, std::less<>>& table) {
        std::size_t n = 0;
        for (const auto& [name, list] : table) n += list.size();
        return n;
    }
    // With the mutex held.
    std::size_t spare_count() const { return spare_count_of(spares); }

    // The longest-waiting spare of `python`, with the mutex held.
    std::optional<PythonProcess> pop_spare(std::string_view python) {
        auto it = spares.find(python);
        if (it == spares.end()) return std::nullopt;
        PythonProcess child = std::move(it->second.front().process);
        it->second.pop_front();
        if (it->second.empty()) spares.erase(it);
        return child;
    }

    // Waiting spares of `python` started before the recent plans used
    // modules they do not import, taken out (with the mutex held) to be
    // ended: the next plans would pay those imports. It happens once each
    // time the set of modules grows, not per plan.
    std::vector<PythonProcess> stale_spares(std::string_view python) {
        std::vector<PythonProcess> stale;
        auto list = spares.find(python);
        if (list == spares.end()) return stale;
        std::vector<std::string> wanted = imports.modules(python);
        std::sort(wanted.begin(), wanted.end());
        auto& waiting = list->second;
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (std::includes(it->preload.begin(), it->preload.end(), wanted.begin(), wanted.end())) {
                ++it;
            } else {
                stale.push_back(std::move(it->process));
                it = waiting.erase(it);
            }
        }
        if (waiting.empty()) spares.erase(list);
        return stale;
    }

    // Spares of `python` to start now so that it has its number of them
    // ready or on the way, with the mutex held; they are counted as starting.
    std::size_t spares_wanted(std::string_view python) {
        if (!options.spares || held_back.contains(python)) return 0;
        auto waiting = spares.find(python);
        auto coming = starting.find(python);
        const std::size_t have = (waiting == spares.end() ? 0 : waiting->second.size()) +
                                 (coming == starting.end() ? 0 : coming->second);
        if (have >= kSparesPerInterpreter) return 0;
        const std::size_t wanted = kSparesPerInterpreter - have;
        starting[std::string(python)] += wanted;
        return wanted;
    }

    void start_spare(std::string python) {
        std::vector<std::string> preload;
        {
            std::lock_guard lock(mutex);
            // A spare of the same take that failed before this one's turn.
            if (held_back.contains(python)) {
                if (auto it = starting.find(python); it != starting.end() && --it->second == 0) starting.erase(it);
                return;
            }
            preload = imports.modules(python);
        }
        auto child = start(python, true, preload);
        std::optional<PythonProcess> evicted;
        {
            std::lock_guard lock(mutex);
            if (auto it = starting.find(python); it != starting.end() && --it->second == 0) starting.erase(it);
            if (!child) {
                // The next take starts its child on demand, which either
                // works (and spares start again) or fails with its own cause.
                wire::log_event(wire::LogLevel::Warn, kLogTarget,
                                  "spare child not started: " + child.error().message());
                held_back.insert(python);
                return;
            }
            std::sort(preload.begin(), preload.end());
            spares[python].push_back(Spare{std::move(*child), Clock::now(), std::move(preload)});
            if (spare_count() > kMaxSpares) {
                auto oldest = spares.begin();
                for (auto it = spares.begin(); it != spares.end(); ++it)
                    if (it->second.front().since < oldest->second.front().since) oldest = it;
                evicted.emplace(std::move(oldest->second.front().process));
                oldest->second.pop_front();
                if (oldest->second.empty()) {
                    servers.erase(oldest->first);
                    spares.erase(oldest);
                }
            }
        }
        if (evicted) {
            evicted.reset();
            ended.fetch_add(1);
        }
    }

    // Spares that ended on their own are dropped (the next take starts its
    // child on demand); spares past their lifetime are ended, and so are
    // fork servers that have not forked for as long, or have ended.
    void check_spares() {
        std::vector<PythonProcess> expired;
        for (auto it = servers.begin(); it != servers.end();) {
            if (Clock::now() - it->second.used >= options.spare_lifetime || it->second.server->reap_if_ended()) {
                it = servers.erase(it);
            } else {
                ++it;
            }
        }
        {
            std::lock_guard lock(mutex);
            const auto now = Clock::now();
            for (auto list = spares.begin(); list != spares.end();) {
                auto& waiting = list->second;
                for (auto it = waiting.begin(); it != waiting.end();) {
                    if (auto status = it->process.reap_if_ended()) {
                        wire::log_event(wire::LogLevel::Warn, kLogTarget, ended_while_waiting(list->first, *status));
                        held_back.insert(list->first);
                        expired.push_back(std::move(it->process));
                        it = waiting.erase(it);
                    } else if (now - it->since >= options.spare_lifetime) {
                        expired.push_back(std::move(it->process));
                        it = waiting.erase(it);
                    } else {
                        ++it;
                    }
                }
                list = waiting.empty() ? spares.erase(list) : std::next(list);
            }
        }
        ended.fetch_add(expired.size());
        expired.clear();
    }

    void run() {
        std::unique_lock lock(mutex);
        auto next_check = Clock::now() + options.check_interval;
        for (;;) {
            if (jobs.empty()) {
                if (stopping) break;
                idle.notify_all();
                if (spares.empty() && servers.empty()) {
                    wake.wait(lock, [&] { return stopping || !jobs.empty() || !spares.empty(); });
                } else {
                    wake.wait_until(lock, next_check, [&] { return stopping || !jobs.empty(); });
                }
            }
            if (Clock::now() >= next_check) {
                lock.unlock();
                check_spares();
                lock.lock();
                next_check = Clock::now() + options.check_interval;
            }
            if (jobs.empty()) continue;
            auto job = std::move(jobs.front());
            jobs.pop_front();
            running_job = true;
            lock.unlock();
            job();
            lock.lock();
            running_job = false;
        }
        std::map<std::string, std::deque<Spare>, std::less<>> left = std::move(spares);
        const std::size_t count = spare_count_of(left);
        spares.clear();
        lock.unlock();
        ended.fetch_add(count);
        left.clear();
        servers.clear();
        lock.lock();
        idle.notify_all();
    }

    Result<PythonProcess> obtain(std::string_view python, bool spare_ok, bool& from_spare);
    // The phases of a take after obtain (defined with it).
    enum class Loaded { Ready, SpareDied };
    Result<Loaded> load_taken(std::string_view python, PythonProcess& child, bool from_spare,
                              const std::vector<ChildFilter>& filters);
    void renew_spares(std::string_view python, PythonProcess& child, bool from_spare);

    // Hands a child to this thread to be ended, off the caller's path.
    void discard(PythonProcess child) {
        post([this, doomed = std::make_unique<SharedPythonProcess>(std::move(child))]() mutable {
            end(std::move(doomed));
        });
    }

    // A spare found dead when taken: no spare of `python` is started again
    // until the child started in its place has started.
    void spare_died(std::string_view python, const ExitStatus& status) {
        wire::log_event(wire::LogLevel::Warn, kLogTarget, ended_while_waiting(python, status));
        std::lock_guard lock(mutex);
        held_back.insert(std::string(python));
    }

    // A shared handle whose last release hands the child back to this
    // thread to be ended; once the keeper is gone it is ended in place.
    PythonProcessPtr share(PythonProcess child) {
        std::weak_ptr<Core> home = weak_from_this();
        return PythonProcessPtr(new SharedPythonProcess(std::move(child)), [home](SharedPythonProcess* p) {
            std::unique_ptr<SharedPythonProcess> owned(p);
            if (auto core = home.lock()) {
                std::unique_lock lock(core->mutex);
                if (!core->stopping) {
                    core->jobs.push_back([core = core.get(), c = std::move(owned)]() mutable { core->end(std::move(c)); });
                    lock.unlock();
                    core->wake.notify_one();
                    return;
                }
            }
            owned.reset();
        });
    }
};

ChildKeeper::ChildKeeper(ChildKeeperOptions options) : core_(std::make_shared<Core>(options)) {
    core_->thread = std::thread([core = core_.get()] { core->run(); });
}

ChildKeeper::~ChildKeeper() {
    {
        std::lock_guard lock(core_->mutex);
        core_->stopping = true;
    }
    core_->wake.notify_all();
    core_->thread.join();
    // Children let go of after this point are ended where they are let go of.
    std::deque<std::move_only_function<void()>> left;
    {
        std::lock_guard lock(core_->mutex);
        left = std::move(core_->jobs);
    }
    for (auto& job : left) job();
}

// A child of `python` for one take: the waiting spare when `spare_ok` and
// there is one, else one started now on the keeper's thread (the child's
// parent-death signal is tied to it, and it lives as long as the worker). A
// spare whose start was queued before this request is taken instead of a
// second child.
Result<PythonProcess> ChildKeeper::Core::obtain(std::string_view python, bool spare_ok, bool& from_spare) {
    from_spare = false;
    if (spare_ok) {
        std::lock_guard lock(mutex);
        if (auto spare = pop_spare(python)) {
            from_spare = true;
            return std::move(*spare);
        }
    }
    std::promise<Result<PythonProcess>> started;
    auto ready = started.get_future();
    post([this, &started, &from_spare, spare_ok, name = std::string(python)] {
        if (spare_ok) {
            std::lock_guard lock(mutex);
            if (auto spare = pop_spare(name)) {
                from_spare = true;
                started.set_value(std::move(*spare));
                return;
            }
        }
        started.set_value(start(name, false));
    });
    return ready.get();
}

// LOAD of `filters` into a child just obtained for a take. A spare that
// died while it waited (killed, or gone with its fork server) is no failure
// of the take: it is let go of, and SpareDied asks for a child started now.
// Only a child that dies in the plan fails it.
Result<ChildKeeper::Core::Loaded> ChildKeeper::Core::load_taken(std::string_view python, PythonProcess& child,
                                                                bool from_spare,
                                                                const std::vector<ChildFilter>& filters) {
    if (from_spare) {
        if (auto status = child.reap_if_ended()) {
            spare_died(python, *status);
            discard(std::move(child));
            return Loaded::SpareDied;
        }
    }
    if (auto loaded = child.load(filters); !loaded) {
        // A spare whose LOAD found no one there died before the plan
        // reached it (its end may not be known yet): it is replaced.
        // The same from a child started now is this plan's failure, named
        // with its interpreter when it ended: the cause is there, not in
        // the filters.
        const bool transport = child.failure().has_value();
        std::string text = loaded.error().message();
        auto status = child.reap_if_ended();
        discard(std::move(child));
        if (from_spare && transport) {
            spare_died(python, status.value_or(ExitStatus{}));
            return Loaded::SpareDied;
        }
        if (status) text = ended_early(python, *status, text);
        return std::unexpected(VornError::other(std::move(text)));
    }
    return Loaded::Ready;
}

// After a take's LOAD: the modules these filters use are what the next
// spares import while they wait; waiting spares that lack some are ended,
// and spares are started until `python` has its number of them. A child
// that cannot say which modules it used is no failure here: the plan finds
// out what became of it.
void ChildKeeper::Core::renew_spares(std::string_view python, PythonProcess& child, bool from_spare) {
    std::optional<std::vector<std::string>> used;
    if (options.spares) {
        if (auto modules = child.loaded_modules()) used = std::move(*modules);
    }
    std::size_t wanted = 0;
    std::vector<PythonProcess> stale;
    {
        std::lock_guard lock(mutex);
        if (!from_spare) held_back.erase(std::string(python));
        if (used) {
            imports.note(python, *used);
            stale = stale_spares(python);
        }
        wanted = spares_wanted(python);
    }
    for (PythonProcess& old : stale) discard(std::move(old));
    for (std::size_t i = 0; i < wanted; ++i) post([this, name = std::string(python)] { start_spare(name); });
}

Result<PythonProcessPtr> ChildKeeper::take(std::string_view python, const std::vector<ChildFilter>& filters) {
    Core& c = *core_;
    // The second round, after a spare that died, starts a child now.
    for (const bool spare_ok : {true, false}) {
        bool from_spare = false;
        VORN_TRY(PythonProcess child, c.obtain(python, spare_ok, from_spare));
        VORN_TRY(Core::Loaded loaded, c.load_taken(python, child, from_spare, filters));
        if (loaded == Core::Loaded::SpareDied) continue;
        if (from_spare) c.spares_taken.fetch_add(1);
        c.renew_spares(python, child, from_spare);
        return c.share(std::move(child));
    }
    // Not reached: the second round never takes a spare.
    return std::unexpected(VornError::other("python child (" + std::string(python) + ") not started"));
}

ChildKeeper::Counts ChildKeeper::counts() const {
    return Counts{core_->started.load(), core_->spares_taken.load(), core_->ended.load(), core_->forked.load()};
}

std::size_t ChildKeeper::spares() const {
    std::lock_guard lock(core_->mutex);
    return core_->spare_count();
}

void ChildKeeper::settle() const {
    std::unique_lock lock(core_->mutex);
    core_->idle.wait(lock, [&] { return core_->jobs.empty() && !core_->running_job; });
}

}  // namespace vorn::host
