#include "vorn/host/children/child_keeper.hpp"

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

#include "vorn/host/children/fork_server.hpp"
#include "vorn/host/process.hpp"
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

// A longer name is no module worth importing in a template (and keeps a
// fork request small).
constexpr std::size_t kMaxModuleName = 100;

// A module name: identifiers (a letter or "_", then letters, digits or "_")
// joined by dots, at most kMaxModuleName bytes. A child's report is checked
// before a template is asked to import it.
bool is_module_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxModuleName) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    bool word_start = true;
    for (char c : name) {
        if (c == '.') {
            if (word_start) return false;  // an empty part
            word_start = true;
        } else if (word_start) {
            if (!letter(c)) return false;
            word_start = false;
        } else if (!letter(c) && !(c >= '0' && c <= '9')) {
            return false;
        }
    }
    return !word_start;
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
    };
    struct Server {
        std::shared_ptr<ForkServer> server;
        Clock::time_point used;
    };
    // One key's template: null `server` while its imports run.
    struct Template {
        std::string python;
        std::shared_ptr<ForkServer> server;
        std::deque<PythonProcess> spares;  // at most one, forked ahead
        Clock::time_point used;
        bool refilling = false;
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
    // Templates by key (interpreter and requirements), with the mutex held.
    std::map<std::string, Template, std::less<>> templates;
    // Keys whose template failed or was unsafe, until when they are not tried.
    std::map<std::string, Clock::time_point, std::less<>> untemplated;
    // Keys whose failure was logged (once each).
    std::set<std::string, std::less<>> told;
    // Waits for templates' imports, off the keeper's thread (which starts
    // the interpreters plans wait for): its own queue and thread.
    std::deque<std::move_only_function<void()>> template_jobs;
    std::condition_variable template_wake;
    std::thread template_thread;
    // Set as the keeper ends: a template's imports are not waited for.
    std::atomic<bool> ending{false};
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
    std::atomic<std::uint64_t> templated{0};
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
    // interpreter's fork server, started first when there is none, else
    // started (always with `spawn`). Forked children are preferred even for
    // a worker's first plan: the server outlives the worker for a moment
    // and ends each child's process group, which a child started directly
    // cannot do once the worker is killed. A server that fails before its
    // first fork fails a spare with how it ended (a plan's child is then
    // started, and shows the interpreter's own failure); a server that
    // fails later is dropped, and the child is started instead.
    Result<PythonProcess> start(std::string_view python, bool spare, bool spawn = false) {
        auto it = spawn ? servers.end() : servers.find(python);
        if (it == servers.end() && !spawn && options.spares) {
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
                wire::log_event(wire::LogLevel::Debug, kLogTarget, child.error().message());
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
        {
            std::lock_guard lock(mutex);
            // A spare of the same take that failed before this one's turn.
            if (held_back.contains(python)) {
                if (auto it = starting.find(python); it != starting.end() && --it->second == 0) starting.erase(it);
                return;
            }
        }
        auto child = start(python, true);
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
            spares[python].push_back(Spare{std::move(*child), Clock::now()});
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
        check_templates(expired);
        ended.fetch_add(expired.size());
        expired.clear();
    }

    // Templates unused past their lifetime, or whose process has ended, are
    // let go of with their spares; spares that died are dropped.
    void check_templates(std::vector<PythonProcess>& expired) {
        // Whether each is alive is asked outside the mutex: a template's own
        // lock may be held by a fork under way.
        std::vector<std::shared_ptr<ForkServer>> ready;
        {
            std::lock_guard lock(mutex);
            for (const auto& [key, t] : templates)
                if (t.server) ready.push_back(t.server);
        }
        for (const auto& server : ready) (void)server->reap_if_ended();
        // Let go of after the mutex (declared before it): a template let go
        // of lives on while a child of its does.
        std::vector<std::shared_ptr<ForkServer>> dropped;
        std::lock_guard lock(mutex);
        const auto now = Clock::now();
        for (auto it = templates.begin(); it != templates.end();) {
            Template& t = it->second;
            if (!t.server) {
                ++it;
                continue;
            }
            for (auto spare = t.spares.begin(); spare != t.spares.end();) {
                if (spare->reap_if_ended()) {
                    expired.push_back(std::move(*spare));
                    spare = t.spares.erase(spare);
                } else {
                    ++spare;
                }
            }
            if (now - t.used >= options.template_lifetime || !t.server->usable()) {
                for (PythonProcess& spare : t.spares) expired.push_back(std::move(spare));
                dropped.push_back(std::move(t.server));
                it = templates.erase(it);
            } else {
                ++it;
            }
        }
    }

    // ---- templates -------------------------------------------------------

    static std::string template_key(std::string_view python, std::vector<std::string> requirements) {
        std::sort(requirements.begin(), requirements.end());
        requirements.erase(std::unique(requirements.begin(), requirements.end()), requirements.end());
        std::string key(python);
        for (const std::string& r : requirements) key.append("\n").append(r);
        return key;
    }

    // "python3 with numpy==2.1, scikit-learn==1.5" for the log.
    static std::string key_text(std::string_view key) {
        std::string text(key.substr(0, key.find('\n')));
        std::string_view rest = key.find('\n') == std::string_view::npos ? "" : key.substr(key.find('\n') + 1);
        text += " with ";
        for (char c : rest) text += c == '\n' ? std::string(", ") : std::string(1, c);
        return text;
    }

    // A key that will get no template for a while, with why: logged once.
    void untemplate(const std::string& key, const std::string& why) {
        bool tell = false;
        {
            std::lock_guard lock(mutex);
            untemplated.insert_or_assign(key, Clock::now() + kUnsafeTemplateMemory);
            tell = told.insert(key).second;
            // The memory is bounded: the oldest entries go first.
            while (untemplated.size() > 64) untemplated.erase(untemplated.begin());
            while (told.size() > 256) told.erase(told.begin());
        }
        if (tell) {
            wire::log_event(wire::LogLevel::Info, kLogTarget,
                            "no template for " + key_text(key) + ": " + why +
                                "; its plans import their libraries in their own child");
        }
    }

    // With the mutex held: whether `key` should get a template now (none
    // made or under way, not remembered as unsafe), and room made for it.
    bool want_template(const std::string& key, const std::string& python, std::vector<PythonProcess>& ended_spares,
                       std::vector<std::shared_ptr<ForkServer>>& dropped) {
        if (!options.spares || templates.contains(key)) return false;
        if (auto it = untemplated.find(key); it != untemplated.end()) {
            if (Clock::now() < it->second) return false;
            untemplated.erase(it);
        }
        auto evict_oldest = [&](bool same_python) {
            auto oldest = templates.end();
            for (auto it = templates.begin(); it != templates.end(); ++it) {
                if (same_python && it->second.python != python) continue;
                if (oldest == templates.end() || it->second.used < oldest->second.used) oldest = it;
            }
            if (oldest == templates.end()) return;
            for (PythonProcess& spare : oldest->second.spares) ended_spares.push_back(std::move(spare));
            dropped.push_back(std::move(oldest->second.server));
            templates.erase(oldest);
        };
        std::size_t same = 0;
        for (const auto& [k, t] : templates) same += t.python == python;
        if (same >= kTemplatesPerInterpreter) evict_oldest(true);
        if (templates.size() >= kMaxTemplates) evict_oldest(false);
        templates.emplace(key, Template{python, nullptr, {}, Clock::now(), false});
        return true;
    }

    // A key's template is made (on the keeper's thread: the fork server may
    // have to be started) and then waited for on the template thread.
    void make_template(std::string key, std::string python, std::vector<std::string> modules) {
        auto it = servers.find(python);
        if (it == servers.end()) {
            auto server = ForkServer::start(python);
            if (!server) return template_failed(key, nullptr, server.error().message());
            it = servers.emplace(python, Server{std::move(*server), Clock::now()}).first;
        }
        it->second.used = Clock::now();
        auto made = it->second.server->fork_template(modules);
        if (!made) {
            if (!it->second.server->usable()) servers.erase(it);
            return template_failed(key, nullptr, made.error().message());
        }
        post_template([this, key = std::move(key), t = std::move(*made)]() mutable { await_template(key, t); });
    }

    // On the template thread: the template's imports done, it is ready for
    // the key's plans, with a spare forked ahead.
    void await_template(const std::string& key, std::shared_ptr<ForkServer>& t) {
        if (auto ready = t->ready(kTemplateImportLimit, &ending); !ready) {
            if (ending.load()) return;
            return template_failed(key, nullptr, ready.error().message());
        }
        auto child = t->fork();
        if (!child) return template_failed(key, nullptr, child.error().message());
        forked.fetch_add(1);
        keep_spare(key, t, std::move(*child), true);
    }

    // A spare just forked from `server` waits in `key`'s entry while that is
    // still `server`'s (with `first`, the placeholder it makes ready); else
    // the key has moved on meanwhile, and the spare is ended.
    void keep_spare(const std::string& key, const std::shared_ptr<ForkServer>& server, PythonProcess child,
                    bool first) {
        std::optional<PythonProcess> unused;
        {
            std::lock_guard lock(mutex);
            auto it = templates.find(key);
            const bool ours = it != templates.end() && (first ? !it->second.server : it->second.server == server);
            if (!ours) {
                unused.emplace(std::move(child));
            } else {
                if (first) it->second.server = server;
                it->second.refilling = false;
                it->second.spares.push_back(std::move(child));
            }
        }
        if (unused) {
            unused.reset();
            ended.fetch_add(1);
        }
    }

    // A template that failed (or refused a fork as unsafe): let go of,
    // unless another has taken its place; its key waits a while.
    void template_failed(const std::string& key, const std::shared_ptr<ForkServer>& which, const std::string& why) {
        std::vector<PythonProcess> spares_left;
        std::shared_ptr<ForkServer> dropped;
        {
            std::lock_guard lock(mutex);
            auto it = templates.find(key);
            if (it != templates.end() && (!which || it->second.server == which)) {
                for (PythonProcess& spare : it->second.spares) spares_left.push_back(std::move(spare));
                dropped = std::move(it->second.server);
                templates.erase(it);
            }
        }
        ended.fetch_add(spares_left.size());
        spares_left.clear();
        // A template that died is replaced after the next plan of its key;
        // one that refused is not tried again for a while.
        if (!which || (dropped && dropped->unsafe())) untemplate(key, why);
        else wire::log_event(wire::LogLevel::Warn, kLogTarget, "template for " + key_text(key) + " lost: " + why);
    }

    // A child forked from `key`'s ready template (its spare when there is
    // one); nothing when it has none or the fork failed.
    std::optional<PythonProcess> from_template(const std::string& key) {
        std::shared_ptr<ForkServer> server;
        {
            std::lock_guard lock(mutex);
            auto it = templates.find(key);
            if (it == templates.end() || !it->second.server) return std::nullopt;
            it->second.used = Clock::now();
            if (!it->second.spares.empty()) {
                PythonProcess child = std::move(it->second.spares.front());
                it->second.spares.pop_front();
                return child;
            }
            server = it->second.server;
        }
        auto child = server->fork(options.forked_answer_limit);
        if (!child) {
            template_failed(key, server, server->unsafe().value_or(child.error().message()));
            return std::nullopt;
        }
        forked.fetch_add(1);
        return std::move(*child);
    }

    // `key`'s template when its process has ended: let go of.
    void drop_dead_template(const std::string& key) {
        std::shared_ptr<ForkServer> server;
        {
            std::lock_guard lock(mutex);
            auto it = templates.find(key);
            if (it == templates.end() || !it->second.server) return;
            server = it->second.server;
        }
        if (auto status = server->reap_if_ended())
            template_failed(key, server, "it ended (" + exit_status_text(*status) + ")");
    }

    // After a take from `key`'s template: a spare forked ahead again, off
    // the caller's path (a fork costs milliseconds).
    void refill_template(const std::string& key) {
        {
            std::lock_guard lock(mutex);
            auto it = templates.find(key);
            if (it == templates.end() || !it->second.server || !it->second.spares.empty() || it->second.refilling)
                return;
            it->second.refilling = true;
        }
        post_template([this, key] {
            std::shared_ptr<ForkServer> server;
            {
                std::lock_guard lock(mutex);
                auto it = templates.find(key);
                if (it == templates.end() || !it->second.server) return;
                server = it->second.server;
            }
            auto child = server->fork(options.forked_answer_limit);
            if (!child) return template_failed(key, server, server->unsafe().value_or(child.error().message()));
            forked.fetch_add(1);
            keep_spare(key, server, std::move(*child), false);
        });
    }

    void post_template(std::move_only_function<void()> job) {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            template_jobs.push_back(std::move(job));
        }
        template_wake.notify_one();
    }

    void run_templates() {
        std::unique_lock lock(mutex);
        for (;;) {
            template_wake.wait(lock, [&] { return stopping || !template_jobs.empty(); });
            if (stopping) break;
            auto job = std::move(template_jobs.front());
            template_jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
        template_jobs.clear();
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
        std::map<std::string, Template, std::less<>> left_templates;
        {
            std::lock_guard again(mutex);
            left_templates = std::move(templates);
            templates.clear();
        }
        for (auto& [key, t] : left_templates) ended.fetch_add(t.spares.size());
        left_templates.clear();
        servers.clear();
        lock.lock();
        idle.notify_all();
    }

    Result<PythonProcess> obtain(std::string_view python, bool spare_ok, bool spawn, bool& from_spare);
    // A forked child's NOOP: false when it did not answer (it is let go of).
    bool answers(std::string_view python, PythonProcess& child, bool from_spare, bool& died);
    // The phases of a take after obtain (defined with it).
    enum class Loaded { Ready, SpareDied };
    Result<Loaded> load_taken(std::string_view python, PythonProcess& child, bool from_spare,
                              const std::vector<ChildFilter>& filters);
    void renew_spares(std::string_view python, bool from_spare);
    void consider_template(const std::string& key, const std::string& python, PythonProcess& child,
                           const std::vector<std::string>& requirements);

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
    core_->template_thread = std::thread([core = core_.get()] { core->run_templates(); });
}

ChildKeeper::~ChildKeeper() {
    {
        std::lock_guard lock(core_->mutex);
        core_->stopping = true;
    }
    core_->ending.store(true);
    core_->wake.notify_all();
    core_->template_wake.notify_all();
    core_->template_thread.join();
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
// there is one, else one forked or (with `spawn`) started now on the
// keeper's thread (the child's parent-death signal is tied to it, and it
// lives as long as the worker). A spare whose start was queued before this
// request is taken instead of a second child.
Result<PythonProcess> ChildKeeper::Core::obtain(std::string_view python, bool spare_ok, bool spawn, bool& from_spare) {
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
    post([this, &started, &from_spare, spare_ok, spawn, name = std::string(python)] {
        if (spare_ok) {
            std::lock_guard lock(mutex);
            if (auto spare = pop_spare(name)) {
                from_spare = true;
                started.set_value(std::move(*spare));
                return;
            }
        }
        started.set_value(start(name, false, spawn));
    });
    return ready.get();
}

// A forked child has been given no work yet, so it answers a NOOP at once
// unless it is stopped or wedged (or died while it waited): such a child is
// let go of and the take goes on with another. `died` tells a child that
// ended from one that did not answer.
bool ChildKeeper::Core::answers(std::string_view python, PythonProcess& child, bool from_spare, bool& died) {
    died = false;
    if (!child.forked()) return true;
    if (auto answered = child.ping(options.forked_answer_limit); answered) return true;
    else if (!answered.error().message().starts_with("python child did not answer")) {
        died = true;
        if (from_spare) spare_died(python, child.reap_if_ended().value_or(ExitStatus{}));
    } else {
        wire::log_event(wire::LogLevel::Warn, kLogTarget,
                        "a forked python child (" + std::string(python) + ") did not answer within " +
                            std::to_string(options.forked_answer_limit.count()) +
                            " ms before its plan; a child is started in its place");
    }
    discard(std::move(child));
    return false;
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

// After a take's LOAD: spares are started until `python` has its number
// of them.
void ChildKeeper::Core::renew_spares(std::string_view python, bool from_spare) {
    std::size_t wanted = 0;
    {
        std::lock_guard lock(mutex);
        if (!from_spare) held_back.erase(std::string(python));
        wanted = spares_wanted(python);
    }
    for (std::size_t i = 0; i < wanted; ++i) post([this, name = std::string(python)] { start_spare(name); });
}

// After the LOAD of a plan whose key has no template: the modules its
// filters used make one (in the background). A child that cannot say which
// modules it used is no failure here: the plan finds out what became of it.
void ChildKeeper::Core::consider_template(const std::string& key, const std::string& python, PythonProcess& child,
                                          const std::vector<std::string>& requirements) {
    {
        std::lock_guard lock(mutex);
        if (!options.spares || templates.contains(key)) return;
        if (auto it = untemplated.find(key); it != untemplated.end() && Clock::now() < it->second) return;
    }
    auto used = child.loaded_modules(requirements);
    if (!used) return;
    std::vector<std::string> modules;
    for (std::string& name : *used)
        if (is_module_name(name)) modules.push_back(std::move(name));
    if (modules.empty()) return;
    std::vector<PythonProcess> ended_spares;
    std::vector<std::shared_ptr<ForkServer>> dropped;
    bool make = false;
    {
        std::lock_guard lock(mutex);
        make = want_template(key, python, ended_spares, dropped);
    }
    for (PythonProcess& spare : ended_spares) discard(std::move(spare));
    if (make) {
        post([this, key, python, modules = std::move(modules)]() mutable {
            make_template(std::move(key), std::move(python), std::move(modules));
        });
    }
}

Result<PythonProcessPtr> ChildKeeper::take(std::string_view python, const std::vector<ChildFilter>& filters,
                                           const std::vector<std::string>& requirements) {
    Core& c = *core_;
    const std::string key = requirements.empty() ? std::string() : Core::template_key(python, requirements);
    bool spawn = false;
    // A child of the key's template, with its libraries imported.
    if (!key.empty() && c.options.spares) {
        if (auto child = c.from_template(key)) {
            bool died = false;
            if (c.answers(python, *child, false, died)) {
                VORN_TRY(Core::Loaded loaded, c.load_taken(python, *child, true, filters));
                if (loaded == Core::Loaded::Ready) {
                    c.templated.fetch_add(1);
                    c.refill_template(key);
                    return c.share(std::move(*child));
                }
            } else {
                spawn = !died;
                // A spare that died with its template: the template is
                // dropped now, and the plan's LOAD below makes another.
                if (died) c.drop_dead_template(key);
            }
        }
    }
    // A bare child: a spare, or one forked or started now; after a spare
    // that died, one forked or started now; after a forked child that did
    // not answer, one started.
    for (int round = 0; round < 3; ++round) {
        bool from_spare = false;
        VORN_TRY(PythonProcess child, c.obtain(python, round == 0 && !spawn, spawn, from_spare));
        bool died = false;
        if (!c.answers(python, child, from_spare, died)) {
            spawn = spawn || !died || !from_spare;
            continue;
        }
        VORN_TRY(Core::Loaded loaded, c.load_taken(python, child, from_spare, filters));
        if (loaded == Core::Loaded::SpareDied) continue;
        if (from_spare) c.spares_taken.fetch_add(1);
        c.renew_spares(python, from_spare);
        if (!key.empty()) c.consider_template(key, std::string(python), child, requirements);
        return c.share(std::move(child));
    }
    return std::unexpected(VornError::other("python child (" + std::string(python) + ") not started"));
}

ChildKeeper::Counts ChildKeeper::counts() const {
    return Counts{core_->started.load(), core_->spares_taken.load(), core_->ended.load(), core_->forked.load(),
                  core_->templated.load()};
}

std::size_t ChildKeeper::spares() const {
    std::lock_guard lock(core_->mutex);
    return core_->spare_count();
}

std::size_t ChildKeeper::templates() const {
    std::lock_guard lock(core_->mutex);
    std::size_t n = 0;
    for (const auto& [key, t] : core_->templates) n += t.server != nullptr;
    return n;
}

std::optional<pid_t> ChildKeeper::template_pid(std::string_view python,
                                               const std::vector<std::string>& requirements) const {
    std::lock_guard lock(core_->mutex);
    auto it = core_->templates.find(Core::template_key(python, requirements));
    if (it == core_->templates.end() || !it->second.server) return std::nullopt;
    return it->second.server->pid();
}

void ChildKeeper::settle() const {
    std::unique_lock lock(core_->mutex);
    core_->idle.wait(lock, [&] { return core_->jobs.empty() && !core_->running_job; });
}

}  // namespace vorn::host
