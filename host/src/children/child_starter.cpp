// ChildStarter's work on the start thread: the tick's checks, spares renewed,
// and a take's child taken or started while the take waits.
#include "child_starter.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "child_ender.hpp"
#include "keeper_log.hpp"
#include "template_maker.hpp"

namespace vorn::host {

void ChildStarter::check() {
    std::vector<PythonProcess> ended;
    state_.pool.check(ended);
    ender_.end_all(ended);
    // Whether each template ended is asked outside the table's mutex: a
    // fork may hold a template's own lock for the answer limit.
    for (const auto& held : state_.templates.held()) {
        const std::string& key = held.first;
        const std::shared_ptr<ForkServer>& server = held.second;
        keyed_(key, "checking a template", [&] {
            if (auto status = server->reap_if_ended())
                maker_.template_failed(key, server, "it ended (" + exit_status_text(*status) + ")");
        });
    }
    TemplateTable::Dropped dropped;
    state_.templates.expire(dropped, [](PythonProcess& spare) { return spare.reap_if_ended().has_value(); });
    ender_.drop_later(dropped);
}

void ChildStarter::renew_spares(const std::string& python, Source source) {
    const std::size_t wanted = state_.pool.spares_wanted(python, source != Source::BareSpare);
    for (std::size_t i = 0; i < wanted; ++i) {
        starts_.post([this, python] {
            std::vector<PythonProcess> ended;
            // Called as the keeper ends too: the start it counted is uncounted.
            state_.pool.start_spare(python, &state_.ending, ended);
            ender_.end_all(ended);
        });
    }
}

bool ChildStarter::start_for_take(const std::string& python, bool spare_ok, bool spawn, Hand hand) {
    // A spare whose start was queued before this request is taken instead
    // of a second child.
    return starts_.post([this, python, spare_ok, spawn, hand = std::move(hand)]() mutable {
        try {
            if (spare_ok) {
                if (auto spare = state_.pool.take_spare(python)) return hand(std::move(*spare), Source::BareSpare);
            }
            if (state_.ending.load()) return hand(std::unexpected(VornError::other("the worker is ending")), Source::Started);
            auto child = state_.pool.start_child(python, spawn, false, &state_.ending);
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
}

}  // namespace vorn::host
