// A take, top to bottom: ChildKeeper::take and its steps, in the order they
// run. A child of the key's template first; else a bare one (a waiting
// spare, one forked now, or one the start thread starts while the take waits).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keeper_log.hpp"
#include "keeper_parts.hpp"
#include "vorn/core/mutex.hpp"
#include "vorn/host/children/child_keeper.hpp"

namespace vorn::host {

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
            p.ender.drop_later(t.dropped);
            if (t.make) p.maker.make_template(std::move(*t.make));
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
            maker.template_failed(key, t.server, t.server->unsafe().value_or(forked.error().message()));
            return std::nullopt;
        }
        counts.forked.fetch_add(1);
        child = std::move(*forked);
    }
    // The next spare is forked while this one loads its filters: the
    // template forks one child at a time, each taking milliseconds (its
    // libraries' mappings and pages are many).
    maker.refill(key);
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
            ender.end_later(std::move(*child));
            return std::unexpected(std::move(loaded).error());
        }
    }
    spawn = heard == Heard::Silence;
    ender.end_later(std::move(*child));
    // A child that died with its template: the template goes now, and the
    // key's next plan makes another.
    if (auto status = t.server->reap_if_ended())
        maker.template_failed(key, t.server, "it ended (" + exit_status_text(*status) + ")");
    return std::nullopt;
}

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

}  // namespace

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
                ender.end_all(ended);
            }
            spawn = spawn || heard == Heard::Silence || o.source != Source::BareSpare;
            ender.end_later(std::move(o.child));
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
                ender.end_all(ended);
                ender.end_later(std::move(o.child));
                continue;
            }
            ender.end_later(std::move(o.child));
            std::string text = loaded.error().message();
            if (status) text = ended_early(python, *status, text);
            return std::unexpected(VornError::other(std::move(text)));
        }
        if (o.source == Source::BareSpare) counts.spares_taken.fetch_add(1);
        starter.renew_spares(python, o.source);
        return share(std::move(o.child), key);
    }
    return std::unexpected(VornError::other("python child (" + python + ") not started"));
}

// A bare child of `python`: a waiting spare when `spare_ok`, else one forked
// on this thread from a running server, else one forked (the server started
// first) or started afresh on the start thread.
Result<ChildKeeper::Parts::Obtained> ChildKeeper::Parts::obtain_bare(const std::string& python, bool spare_ok,
                                                                     bool spawn) {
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

namespace {

// How long a take waits for the start thread to start its child: the
// interpreter starts queued before it (each within kForkServerStartLimit)
// and its own. A start thread still busy past this is stuck; the take
// fails instead of waiting with it.
constexpr std::chrono::seconds kStartWaitLimit = 3 * kForkServerStartLimit;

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
    auto handoff = std::make_shared<StartedHandoff>();
    auto hand = [this, handoff](Result<PythonProcess> child, Source from) {
        MutexLock lock(handoff->mutex);
        if (handoff->given_up) {
            if (child) ender.end_later(std::move(*child));
            return;
        }
        handoff->result.emplace(std::move(child));
        handoff->source = from;
        handoff->done.notify_all();
    };
    const bool posted = starter.start_for_take(python, spare_ok, spawn, std::move(hand));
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

PythonProcessPtr ChildKeeper::Parts::share(PythonProcess child, std::string key) {
    return ChildEnder::share(std::shared_ptr<ChildEnder>(shared_from_this(), &ender), std::move(child),
                             std::move(key));
}

}  // namespace vorn::host
