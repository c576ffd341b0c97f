// TemplateMaker's work: a template forked (on the start thread), its imports
// awaited (template thread), its failure handled, its spares forked ahead.
#include "template_maker.hpp"

#include <utility>

#include "child_ender.hpp"
#include "child_starter.hpp"
#include "template_size.hpp"

namespace vorn::host {

void TemplateMaker::close() {
    makes_.finish();
    forks_.finish();
}

void TemplateMaker::template_failed(const std::string& key, const std::shared_ptr<ForkServer>& which,
                                    const std::string& why) {
    // Asked before the table's mutex: the template's own lock may be
    // held a while. One that has not ended was retired, not killed (it did
    // not answer, say): its children may run plans.
    const bool unsafe = which && which->unsafe().has_value();
    const bool retired = which && !unsafe && !which->reap_if_ended();
    TemplateTable::Dropped dropped;
    auto again = state_.templates.failed(key, which, why, unsafe, retired, dropped);
    ender_.drop_later(dropped);
    if (again) make_template(std::move(*again));
}

void TemplateMaker::make_template(TemplateTable::Making m) {
    const bool posted = starter_.post([this, m = std::move(m)]() mutable {
        keyed_(m.key, "making a template", [&] {
            if (state_.ending.load()) return;
            auto server = state_.pool.ensure_server(m.python, &state_.ending);
            auto made = server ? (*server)->fork_template(m.modules, state_.options.answer_limit)
                               : Result<std::shared_ptr<ForkServer>>(std::unexpected(server.error()));
            if (!made) {
                // A server that was only slow says nothing about the key: a
                // refusal would leave it without a template for minutes
                // after a moment of load.
                if (server && (*server)->silent()) return state_.templates.not_forked(m.key, made.error().message());
                return template_failed(m.key, nullptr, made.error().message());
            }
            makes_.post([this, key = m.key, t = std::move(*made)]() mutable {
                keyed_(key, "waiting for a template's imports", [&] { await_template(key, t); });
            });
        });
    });
    (void)posted;  // not posted: the keeper is ending, and clears the table
}

void TemplateMaker::await_template(const std::string& key, const std::shared_ptr<ForkServer>& t) {
    TemplateTable::Dropped dropped;
    if (auto ready = t->ready(kTemplateImportLimit, &state_.ending); !ready) {
        if (!state_.ending.load()) template_failed(key, nullptr, ready.error().message());
    } else if (state_.templates.ready(key, t, template_size(t->pid()), dropped)) {
        refill_now(key, t);
    } else {
        dropped.servers.push_back(t);
    }
    ender_.drop_later(dropped);
}

void TemplateMaker::refill_now(const std::string& key, const std::shared_ptr<ForkServer>& t) {
    auto child = t->fork(state_.options.answer_limit);
    if (!child) return template_failed(key, t, t->unsafe().value_or(child.error().message()));
    state_.counts.forked.fetch_add(1);
    if (auto unused = state_.templates.keep_spare(key, t, std::move(*child))) ender_.end_later(std::move(*unused));
}

void TemplateMaker::refill(const std::string& key) {
    if (auto t = state_.templates.refill(key))
        forks_.post([this, key, t] { keyed_(key, "forking a template's next spare", [&] { refill_now(key, t); }); });
}

}  // namespace vorn::host
