#include "vorn/host/children/child_keeper.hpp"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <string>

#include "bare_pool.hpp"
#include "job_thread.hpp"
#include "keeper_counts.hpp"
#include "keeper_log.hpp"
#include "template_size.hpp"
#include "template_table.hpp"

namespace vorn::host {
namespace {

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

// How long a take waits for the start thread to start its child: the
// interpreter starts queued before it (each within kForkServerStartLimit)
// and its own. A start thread still busy past this is stuck; the take
// fails instead of waiting with it.
constexpr std::chrono::seconds kStartWaitLimit = 3 * kForkServerStartLimit;

// Where a child of a take came from: what its failure says about the rest.
enum class Source { BareSpare, BareFork, Started };

struct Obtained {
    PythonProcess child;
    Source source;
};

ChildKeeperOptions with_defaults(ChildKeeperOptions options) {
    if (options.template_budget_bytes == 0) {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long page = ::sysconf(_SC_PAGE_SIZE);
        const std::uint64_t machine = pages > 0 && page > 0 ? std::uint64_t(pages) * std::uint64_t(page) : 0;
        options.template_budget_bytes = machine / kTemplateBudgetShare;
    }
    return options;
}

}  // namespace

struct ChildKeeper::Parts : std::enable_shared_from_this<Parts> {
    explicit Parts(ChildKeeperOptions o) : options(with_defaults(o)) {}

    const ChildKeeperOptions options;
    KeeperCounts counts;
    BarePool pool{options, counts};
    TemplateTable templates{options, counts};
    // Set as the keeper ends: nothing more is started or waited for.
    std::atomic<bool> ending{false};
    // Declared last, stopped first: their jobs use the parts above.
    JobThread ends{"end", std::chrono::hours(1)};
    JobThread makes{"template", std::chrono::hours(1)};
    // Spares forked ahead from templates: never behind an interpreter's
    // start, so a plan that waits for its template's next spare waits for
    // one fork, not the start thread's queue.
    JobThread forks{"refill", std::chrono::hours(1)};
    JobThread starts{"start", options.check_interval, [this] { check(); }};

    // ---- what a job about a key does when it throws -----------------------

    // Runs `f`; what it throws is logged with what it was doing, and `key`
    // (when given) is left refused for a while: whatever it was making is
    // given up, so nothing waits on an answer that will not come. Nothing
    // escapes, not even a log sink's own exception.
    template <class F>
    void keyed(const std::string& key, std::string_view doing, F&& f) noexcept {
        try {
            f();
        } catch (...) {
            job_failed(key, doing, std::current_exception());
        }
    }
    void job_failed(const std::string& key, std::string_view doing, const std::exception_ptr& e) noexcept {
        keeper_log_guarded(wire::LogLevel::Error, [&] {
            return "the keeper failed while " + std::string(doing) +
                   (key.empty() ? std::string() : " (key " + python_of_key(key) + ")") + ": " + exception_text(e) +
                   "; the worker goes on";
        });
        if (!key.empty()) {
            try {
                TemplateTable::Dropped dropped;
                templates.abandon(key, "the keeper failed while " + std::string(doing), dropped);
                drop_later(dropped);
            } catch (...) {
                // Nothing more to leave in order: the log above says what happened.
            }
        }
    }
    static std::string python_of_key(const std::string& key) { return key.substr(0, key.find('\n')); }

    // ---- ending ----------------------------------------------------------

    void end_later(PythonProcess child) {
        ends.post([this, c = std::move(child)]() mutable { end_now(c); });
    }
    void end_now(PythonProcess& child) {
        child.end(options.answer_limit);
        counts.ended.fetch_add(1);
    }
    void end_all(std::vector<PythonProcess>& children) {
        for (PythonProcess& child : children) end_later(std::move(child));
        children.clear();
    }
    // A dropped template ends once its last child has: let go of on the end
    // thread, where its end may be waited for.
    void drop_later(TemplateTable::Dropped& dropped) {
        end_all(dropped.spares);
        if (!dropped.servers.empty())
            ends.post([servers = std::move(dropped.servers)]() mutable { servers.clear(); });
        dropped.servers.clear();
    }

    // On the end thread: the child of a key's plan is asked what it imported
    // beyond what it started with (when idle: a child busy with a command
    // would answer only after it), then ended.
    void finish(SharedPythonProcess& shared, const std::string& key) {
        MutexLock last_user(shared.mutex);  // uncontended: the handle's last reference is gone
        PythonProcess& child = shared.process;
        if (!key.empty()) {
            Result<std::vector<std::string>> modules =
                !child.busy() && !child.failure()
                    ? child.imported_modules(options.answer_limit)
                    : std::unexpected(VornError::other("the child was busy or gone at its plan's end"));
            keyed(key, "learning what a plan imported", [&] {
                TemplateTable::Dropped dropped;
                auto make = templates.learned(key, modules, dropped);
                drop_later(dropped);
                if (make) make_template(std::move(*make));
            });
        }
        end_now(child);
    }

    // A shared handle whose last release hands the child to the end thread;
    // `key` names its key (the child is asked its imports first). Once the
    // keeper is gone it is ended in place.
    PythonProcessPtr share(PythonProcess child, std::string key) {
        std::weak_ptr<Parts> home = weak_from_this();
        auto release = [home, key = std::move(key)](SharedPythonProcess* p) {
            std::unique_ptr<SharedPythonProcess> owned(p);
            if (auto parts = home.lock()) {
                Parts* at = parts.get();
                // Dropped unrun once the keeper stops: the child then ends there.
                at->ends.post([at, c = std::move(owned), key]() mutable {
                    at->finish(*c, key);
                });
            }
        };
        return PythonProcessPtr(new SharedPythonProcess(std::move(child)), std::move(release));
    }

    // ---- the start thread --------------------------------------------------

    void check() {
        std::vector<PythonProcess> ended;
        pool.check(ended);
        end_all(ended);
        // Whether each template ended is asked outside the table's mutex: a
        // fork may hold a template's own lock for the answer limit.
        for (const auto& held : templates.held()) {
            const std::string& key = held.first;
            const std::shared_ptr<ForkServer>& server = held.second;
            keyed(key, "checking a template", [&] {
                if (auto status = server->reap_if_ended())
                    template_failed(key, server, "it ended (" + exit_status_text(*status) + ")");
            });
        }
        TemplateTable::Dropped dropped;
        templates.expire(dropped, [](PythonProcess& spare) { return spare.reap_if_ended().has_value(); });
        drop_later(dropped);
    }

    void renew_spares(const std::string& python, Source source) {
        const std::size_t wanted = pool.spares_wanted(python, source != Source::BareSpare);
        for (std::size_t i = 0; i < wanted; ++i) {
            starts.post([this, python] {
                std::vector<PythonProcess> ended;
                // Called as the keeper ends too: the start it counted is uncounted.
                pool.start_spare(python, &ending, ended);
                end_all(ended);
            });
        }
    }

    // ---- templates ---------------------------------------------------------

    void template_failed(const std::string& key, const std::shared_ptr<ForkServer>& which, const std::string& why) {
        // Asked before the table's mutex: the template's own lock may be
        // held a while.
        const bool unsafe = which && which->unsafe().has_value();
        TemplateTable::Dropped dropped;
        auto again = templates.failed(key, which, why, unsafe, dropped);
        drop_later(dropped);
        if (again) make_template(std::move(*again));
    }

    // Forked from the interpreter's fork server on the start thread (the
    // server may have to be started), then waited for on the template thread.
    void make_template(TemplateTable::Making m) {
        const bool posted = starts.post([this, m = std::move(m)]() mutable {
            keyed(m.key, "making a template", [&] {
                if (ending.load()) return;
                auto server = pool.ensure_server(m.python, &ending);
                auto made = server ? (*server)->fork_template(m.modules, options.answer_limit)
                                   : Result<std::shared_ptr<ForkServer>>(std::unexpected(server.error()));
                if (!made) return template_failed(m.key, nullptr, made.error().message());
                makes.post([this, key = m.key, t = std::move(*made)]() mutable {
                    keyed(key, "waiting for a template's imports", [&] { await_template(key, t); });
                });
            });
        });
        (void)posted;  // not posted: the keeper is ending, and clears the table
    }

    void await_template(const std::string& key, const std::shared_ptr<ForkServer>& t) {
        TemplateTable::Dropped dropped;
        if (auto ready = t->ready(kTemplateImportLimit, &ending); !ready) {
            if (!ending.load()) template_failed(key, nullptr, ready.error().message());
        } else if (templates.ready(key, t, template_size(t->pid()), dropped)) {
            refill_now(key, t);
        } else {
            dropped.servers.push_back(t);
        }
        drop_later(dropped);
    }

    // A spare forked ahead from `key`'s template `t`.
    void refill_now(const std::string& key, const std::shared_ptr<ForkServer>& t) {
        auto child = t->fork(options.answer_limit);
        if (!child) return template_failed(key, t, t->unsafe().value_or(child.error().message()));
        counts.forked.fetch_add(1);
        if (auto unused = templates.keep_spare(key, t, std::move(*child))) end_later(std::move(*unused));
    }

    void refill(const std::string& key) {
        if (auto t = templates.refill(key))
            forks.post([this, key, t] { keyed(key, "forking a template's next spare", [&] { refill_now(key, t); }); });
    }

    // ---- a take ------------------------------------------------------------

    Result<std::optional<PythonProcessPtr>> from_template(const std::string& key, const std::string& python,
                                                          TemplateTable::Take& t,
                                                          const std::vector<ChildFilter>& filters, bool& spawn);
    Result<PythonProcess> obtain_started(const std::string& python, bool spare_ok, bool spawn, Source& source);
    Result<Obtained> obtain_bare(const std::string& python, bool spare_ok, bool spawn);
    Result<PythonProcessPtr> take_bare(const std::string& python, const std::vector<ChildFilter>& filters,
                                       const std::string& key, bool spawn);
    // A forked child's NOOP before its LOAD; a silent one is let go of.
    Heard answers(PythonProcess& child, std::string_view from);
};

Heard ChildKeeper::Parts::answers(PythonProcess& child, std::string_view from) {
    if (!child.forked()) return Heard::Answer;
    const Heard heard = child.ping(options.answer_limit);
    if (heard == Heard::Silence) {
        keeper_log(wire::LogLevel::Warn, "a python child forked from " + std::string(from) + " did not answer within " +
                                             std::to_string(options.answer_limit.count()) +
                                             " ms before its plan; a child is started in its place");
    }
    return heard;
}

// A child of `key`'s ready template: its spare, or one forked now. Nothing
// (and `spawn` set when the child was silent) when the template failed it:
// the take goes on with a bare child. A LOAD the filters fail is the plan's
// failure.
Result<std::optional<PythonProcessPtr>> ChildKeeper::Parts::from_template(const std::string& key,
                                                                          const std::string& python,
                                                                          TemplateTable::Take& t,
                                                                          const std::vector<ChildFilter>& filters,
                                                                          bool& spawn) {
    std::optional<PythonProcess> child = std::move(t.spare);
    bool late = false;
    if (!child) child = templates.await_spare(key, t.server, options.answer_limit, late);
    // The template did not fork within the answer limit: its failing fork
    // lets go of it; this plan does not wait for a second one.
    if (late) return std::nullopt;
    if (!child) {
        auto forked = t.server->fork(options.answer_limit);
        if (!forked) {
            template_failed(key, t.server, t.server->unsafe().value_or(forked.error().message()));
            return std::nullopt;
        }
        counts.forked.fetch_add(1);
        child = std::move(*forked);
    }
    // The next spare is forked while this one loads its filters: the
    // template forks one child at a time, each taking milliseconds (its
    // libraries' mappings and pages are many).
    refill(key);
    const Heard heard = answers(*child, "the template for " + python);
    if (heard == Heard::Answer) {
        auto loaded = child->load(filters);
        if (loaded) {
            counts.templated.fetch_add(1);
            return share(std::move(*child), key);
        }
        // Refused by the filters: the plan's failure. Only a child that went
        // during its LOAD is the template's.
        if (!child->failure()) {
            end_later(std::move(*child));
            return std::unexpected(std::move(loaded).error());
        }
    }
    spawn = heard == Heard::Silence;
    end_later(std::move(*child));
    // A child that died with its template: the template goes now, and the
    // key's next plan makes another.
    if (auto status = t.server->reap_if_ended())
        template_failed(key, t.server, "it ended (" + exit_status_text(*status) + ")");
    return std::nullopt;
}

namespace {

// A child started on the start thread for a take that waits for it with a
// deadline: once the take has given up, the child is the start thread's to
// end.
struct StartedHandoff {
    Mutex mutex;
    CondVar done;
    std::optional<Result<PythonProcess>> result VORN_GUARDED_BY(mutex);
    bool given_up VORN_GUARDED_BY(mutex) = false;
    std::optional<Source> source VORN_GUARDED_BY(mutex);
};

}  // namespace

Result<PythonProcess> ChildKeeper::Parts::obtain_started(const std::string& python, bool spare_ok, bool spawn,
                                                         Source& source) {
    // On the start thread: a spare whose start was queued before this
    // request is taken instead of a second child.
    auto handoff = std::make_shared<StartedHandoff>();
    auto hand = [this, handoff](Result<PythonProcess> child, Source from) {
        MutexLock lock(handoff->mutex);
        if (handoff->given_up) {
            if (child) end_later(std::move(*child));
            return;
        }
        handoff->result.emplace(std::move(child));
        handoff->source = from;
        handoff->done.notify_all();
    };
    const bool posted = starts.post([this, python, spare_ok, spawn, hand] {
        try {
            if (spare_ok) {
                if (auto spare = pool.take_spare(python)) return hand(std::move(*spare), Source::BareSpare);
            }
            if (ending.load()) return hand(std::unexpected(VornError::other("the worker is ending")), Source::Started);
            auto child = pool.start_child(python, spawn, false, &ending);
            const Source from = child && child->forked() ? Source::BareFork : Source::Started;
            hand(std::move(child), from);
        } catch (...) {
            const std::exception_ptr e = std::current_exception();
            keeper_log_guarded(wire::LogLevel::Error, [&] {
                return "the keeper failed while starting a python child (" + python + "): " + exception_text(e) +
                       "; the worker goes on";
            });
            const std::string what = exception_text(e);
            hand(std::unexpected(VornError::other("python child (" + python + ") not started: " + what)),
                 Source::Started);
        }
    });
    if (!posted) return std::unexpected(VornError::other("the worker is ending"));
    const auto deadline = std::chrono::steady_clock::now() + kStartWaitLimit;
    MutexLock lock(handoff->mutex);
    while (!handoff->result) {
        if (!handoff->done.wait_until(handoff->mutex, deadline) && std::chrono::steady_clock::now() >= deadline) {
            handoff->given_up = true;
            keeper_log(wire::LogLevel::Warn, "a python child (" + python + ") was not started within " +
                                                 std::to_string(kStartWaitLimit.count()) +
                                                 " s: the keeper's start thread is stuck; the plan fails");
            return std::unexpected(VornError::other("python child (" + python + ") not started within " +
                                                    std::to_string(kStartWaitLimit.count()) +
                                                    " s: the worker is busy starting others"));
        }
    }
    source = handoff->source.value_or(Source::Started);
    return std::move(*handoff->result);
}

// A bare child of `python`: a waiting spare when `spare_ok`, else one forked
// on this thread from a running server, else one forked (the server started
// first) or started afresh on the start thread.
Result<Obtained> ChildKeeper::Parts::obtain_bare(const std::string& python, bool spare_ok, bool spawn) {
    if (spare_ok) {
        if (auto spare = pool.take_spare(python)) return Obtained{std::move(*spare), Source::BareSpare};
    }
    if (!spawn) {
        if (auto server = pool.server_of(python)) {
            if (auto child = pool.fork_from(python, server)) return Obtained{std::move(*child), Source::BareFork};
        }
    }
    Source source = Source::Started;
    VORN_TRY(PythonProcess child, obtain_started(python, spare_ok, spawn, source));
    return Obtained{std::move(child), source};
}

Result<PythonProcessPtr> ChildKeeper::Parts::take_bare(const std::string& python,
                                                       const std::vector<ChildFilter>& filters,
                                                       const std::string& key, bool spawn) {
    // After a spare that died, one forked or started now; after a forked
    // child that did not answer, one started.
    for (int round = 0; round < 3; ++round) {
        VORN_TRY(Obtained o, obtain_bare(python, round == 0 && !spawn, spawn));
        const Heard heard = answers(o.child, "the fork server of " + python);
        if (heard != Heard::Answer) {
            if (heard == Heard::End && o.source == Source::BareSpare && !o.child.ended_with_its_server()) {
                std::vector<PythonProcess> ended;
                pool.spare_died(python, o.child, o.child.reap_if_ended().value_or(ExitStatus{}), ended);
                end_all(ended);
            }
            spawn = spawn || heard == Heard::Silence || o.source != Source::BareSpare;
            end_later(std::move(o.child));
            continue;
        }
        if (auto loaded = o.child.load(filters); !loaded) {
            // A spare whose LOAD found no one there died before the plan
            // reached it (its end may not be known yet): it is replaced. The
            // same from a child started now is this plan's failure, named
            // with its interpreter when it ended: the cause is there.
            const bool transport = o.child.failure().has_value();
            const bool worker_ended_it = o.child.ended_with_its_server();
            auto status = o.child.reap_if_ended();
            if (o.source == Source::BareSpare && transport) {
                std::vector<PythonProcess> ended;
                if (!worker_ended_it) pool.spare_died(python, o.child, status.value_or(ExitStatus{}), ended);
                end_all(ended);
                end_later(std::move(o.child));
                continue;
            }
            end_later(std::move(o.child));
            std::string text = loaded.error().message();
            if (status) text = ended_early(python, *status, text);
            return std::unexpected(VornError::other(std::move(text)));
        }
        if (o.source == Source::BareSpare) counts.spares_taken.fetch_add(1);
        renew_spares(python, o.source);
        return share(std::move(o.child), key);
    }
    return std::unexpected(VornError::other("python child (" + python + ") not started"));
}

ChildKeeper::ChildKeeper(ChildKeeperOptions options) : parts_(std::make_shared<Parts>(options)) {}

ChildKeeper::~ChildKeeper() {
    Parts& p = *parts_;
    p.ending.store(true);
    // Their jobs see `ending` and give up at once.
    p.makes.finish();
    p.forks.finish();
    p.starts.finish();
    std::vector<PythonProcess> left;
    p.pool.clear(left);
    TemplateTable::Dropped dropped;
    p.templates.clear(dropped);
    p.end_all(left);
    p.drop_later(dropped);
    // Children let go of after this point are ended where they are let go of.
    p.ends.finish();
}

Result<PythonProcessPtr> ChildKeeper::take(std::string_view python, const std::vector<ChildFilter>& filters,
                                           const RequirementSet& requirements) {
    Parts& p = *parts_;
    const std::string interpreter(python);
    bool spawn = false;
    std::string asking_key;
    // A plan without requirements has a key too, the interpreter's alone: a
    // filter may import its library inside forward.
    {
        const std::string key = interpreter + "\n" + requirements.key();
        // A failure of the keeper's own about the key's template costs the
        // plan its template, never the plan: it goes on with a bare child.
        std::optional<Result<std::optional<PythonProcessPtr>>> templated;
        p.keyed(key, "taking a child of a template", [&] {
            TemplateTable::Take t = p.templates.take(key, interpreter, requirements);
            p.drop_later(t.dropped);
            if (t.make) p.make_template(std::move(*t.make));
            if (t.ask_modules) asking_key = key;
            if (t.server) templated = p.from_template(key, interpreter, t, filters, spawn);
        });
        if (templated) {
            VORN_TRY(auto child, std::move(*templated));
            if (child) return std::move(*child);
        }
    }
    return p.take_bare(interpreter, filters, asking_key, spawn);
}

ChildKeeper::Counts ChildKeeper::counts() const {
    const KeeperCounts& c = parts_->counts;
    return Counts{c.started.load(), c.spares_taken.load(), c.ended.load(), c.forked.load(), c.templated.load(),
                  c.templates_made.load()};
}

std::size_t ChildKeeper::spares() const { return parts_->pool.spare_count(); }

std::size_t ChildKeeper::templates() const { return parts_->templates.ready_count(); }

std::optional<pid_t> ChildKeeper::template_pid(std::string_view python, const RequirementSet& requirements) const {
    auto server = parts_->templates.server_of(std::string(python) + "\n" + requirements.key());
    if (!server) return std::nullopt;
    return server->pid();
}

void ChildKeeper::settle() const {
    // An end may ask for a template, and a start may let a spare go.
    for (int i = 0; i < 2; ++i) {
        parts_->ends.settle();
        parts_->forks.settle();
        parts_->starts.settle();
    }
}

}  // namespace vorn::host
