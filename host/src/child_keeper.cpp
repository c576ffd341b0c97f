#include "vorn/host/child_keeper.hpp"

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
#include "vorn/worker/log.hpp"

namespace vorn::host {
namespace {

using Clock = std::chrono::steady_clock;
// The spare table holds one child per interpreter.
static_assert(kSparesPerInterpreter == 1);
constexpr std::string_view kLogTarget = "vornify_worker::python_process";

std::string how_it_ended(const ExitStatus& status) {
    if (status.signal) return "killed by signal " + std::to_string(*status.signal);
    return "exit status " + std::to_string(status.code.value_or(-1));
}

std::string ended_early(std::string_view python, const ExitStatus& status) {
    return "python child (" + std::string(python) + ") ended before its first command (" + how_it_ended(status) + ")";
}

}  // namespace

struct ChildKeeper::Core : std::enable_shared_from_this<Core> {
    struct Spare {
        PythonProcess process;
        Clock::time_point since;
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
    std::map<std::string, Spare, std::less<>> spares;
    // Interpreters whose spare is being started.
    std::set<std::string, std::less<>> starting;
    // The failure of a spare that ended early, handed to the next take once.
    std::map<std::string, std::string, std::less<>> failures;
    // Interpreters whose spare ended early: none is started again until a
    // child of theirs has started on demand, so a broken interpreter is not
    // restarted in a loop.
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
    Result<PythonProcess> start(std::string_view python, bool spare) {
        auto it = servers.find(python);
        if (it == servers.end() && spare && options.spares) {
            auto server = ForkServer::start(python);
            if (!server) return std::unexpected(std::move(server).error());
            it = servers.emplace(std::string(python), Server{std::move(*server), Clock::now()}).first;
        }
        if (it != servers.end()) {
            std::shared_ptr<ForkServer> server = it->second.server;
            auto child = server->fork();
            if (child) {
                it->second.used = Clock::now();
                started.fetch_add(1);
                forked.fetch_add(1);
                return child;
            }
            if (!server->usable()) {
                servers.erase(it);
                worker::log_event(worker::LogLevel::Debug, kLogTarget, child.error().message());
                if (spare && !server->served()) {
                    auto status = server->reap_if_ended();
                    return std::unexpected(
                        status ? VornError::other(ended_early(python, *status)) : std::move(child).error());
                }
            }
        }
        auto child = PythonProcess::start(python, ChildLifetime::DieWithSpawningThread);
        if (child) started.fetch_add(1);
        return child;
    }

    void start_spare(std::string python) {
        auto child = start(python, true);
        std::optional<PythonProcess> evicted;
        {
            std::lock_guard lock(mutex);
            starting.erase(python);
            if (!child) {
                failures.insert_or_assign(python, child.error().message());
                held_back.insert(python);
                return;
            }
            spares.insert_or_assign(python, Spare{std::move(*child), Clock::now()});
            if (spares.size() > kMaxSpareInterpreters) {
                auto oldest = spares.begin();
                for (auto it = spares.begin(); it != spares.end(); ++it)
                    if (it->second.since < oldest->second.since) oldest = it;
                evicted.emplace(std::move(oldest->second.process));
                servers.erase(oldest->first);
                spares.erase(oldest);
            }
        }
        if (evicted) {
            evicted.reset();
            ended.fetch_add(1);
        }
    }

    // Spares that ended on their own leave their failure for the next take;
    // spares past their lifetime are ended, and so are fork servers that
    // have not forked for as long, or have ended.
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
            for (auto it = spares.begin(); it != spares.end();) {
                if (auto status = it->second.process.reap_if_ended()) {
                    worker::log_event(worker::LogLevel::Warn, kLogTarget, ended_early(it->first, *status));
                    failures.insert_or_assign(it->first, ended_early(it->first, *status));
                    held_back.insert(it->first);
                    expired.push_back(std::move(it->second.process));
                    it = spares.erase(it);
                } else if (now - it->second.since >= options.spare_lifetime) {
                    expired.push_back(std::move(it->second.process));
                    it = spares.erase(it);
                } else {
                    ++it;
                }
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
        std::map<std::string, Spare, std::less<>> left = std::move(spares);
        spares.clear();
        lock.unlock();
        ended.fetch_add(left.size());
        left.clear();
        servers.clear();
        lock.lock();
        idle.notify_all();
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

Result<PythonProcessPtr> ChildKeeper::take(std::string_view python, const std::vector<ChildFilter>& filters) {
    Core& c = *core_;
    std::optional<PythonProcess> child;
    {
        std::lock_guard lock(c.mutex);
        if (auto failed = c.failures.find(python); failed != c.failures.end()) {
            std::string text = std::move(failed->second);
            c.failures.erase(failed);
            return std::unexpected(VornError::other(std::move(text)));
        }
        if (auto spare = c.spares.find(python); spare != c.spares.end()) {
            child.emplace(std::move(spare->second.process));
            c.spares.erase(spare);
        }
    }
    bool from_spare = child.has_value();
    if (!from_spare) {
        // Started on the keeper's thread: the child's parent-death signal is
        // tied to it, and it lives as long as the worker. A spare whose start
        // was queued before this request is taken instead of a second child.
        std::promise<Result<PythonProcess>> started;
        auto ready = started.get_future();
        c.post([&c, &started, &from_spare, name = std::string(python)] {
            {
                std::lock_guard lock(c.mutex);
                // The spare this request would have taken failed meanwhile.
                if (auto failed = c.failures.find(name); failed != c.failures.end()) {
                    std::string text = std::move(failed->second);
                    c.failures.erase(failed);
                    started.set_value(std::unexpected(VornError::other(std::move(text))));
                    return;
                }
                if (auto spare = c.spares.find(name); spare != c.spares.end()) {
                    from_spare = true;
                    Result<PythonProcess> taken(std::move(spare->second.process));
                    c.spares.erase(spare);
                    started.set_value(std::move(taken));
                    return;
                }
            }
            started.set_value(c.start(name, false));
        });
        Result<PythonProcess> fresh = ready.get();
        if (!fresh) return std::unexpected(std::move(fresh).error());
        child.emplace(std::move(*fresh));
    }
    if (from_spare) c.spares_taken.fetch_add(1);

    if (auto loaded = child->load(filters); !loaded) {
        // A child that ended before answering its first command is named
        // with its interpreter: the cause is there, not in the filters.
        std::string text = loaded.error().message();
        if (auto status = child->reap_if_ended()) {
            text = ended_early(python, *status) + ": " + text;
            if (from_spare) {
                std::lock_guard lock(c.mutex);
                c.held_back.insert(std::string(python));
            }
        }
        c.post([&c, doomed = std::make_unique<SharedPythonProcess>(std::move(*child))]() mutable {
            c.end(std::move(doomed));
        });
        return std::unexpected(VornError::other(std::move(text)));
    }

    bool start_spare = false;
    {
        std::lock_guard lock(c.mutex);
        if (!from_spare) c.held_back.erase(std::string(python));
        if (c.options.spares && !c.held_back.contains(python) && !c.starting.contains(python) &&
            !c.spares.contains(python)) {
            c.starting.emplace(python);
            start_spare = true;
        }
    }
    if (start_spare) c.post([&c, name = std::string(python)] { c.start_spare(name); });
    return c.share(std::move(*child));
}

ChildKeeper::Counts ChildKeeper::counts() const {
    return Counts{core_->started.load(), core_->spares_taken.load(), core_->ended.load(), core_->forked.load()};
}

std::size_t ChildKeeper::spares() const {
    std::lock_guard lock(core_->mutex);
    return core_->spares.size();
}

void ChildKeeper::settle() const {
    std::unique_lock lock(core_->mutex);
    core_->idle.wait(lock, [&] { return core_->jobs.empty() && !core_->running_job; });
}

}  // namespace vorn::host
