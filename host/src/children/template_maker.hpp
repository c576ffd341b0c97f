// TemplateMaker: the making of templates and of their spares, on the
// template thread (a template's imports awaited) and the refill thread (a
// template's next spare forked ahead); a template's fork borrows the start
// thread.
#pragma once

#include <memory>
#include <string>

#include "job_thread.hpp"
#include "keeper_state.hpp"
#include "keyed_guard.hpp"
#include "template_table.hpp"
#include "vorn/host/children/fork_server.hpp"

namespace vorn::host {

class ChildEnder;
class ChildStarter;

class TemplateMaker {
public:
    // Nothing is made or waited for once the keeper is ending.
    TemplateMaker(KeeperState& state, ChildEnder& ender, ChildStarter& starter)
        : state_(state), ender_(ender), starter_(starter) {}

    // Forked from the interpreter's fork server on the start thread (the
    // server may have to be started), then waited for on the template thread.
    void make_template(TemplateTable::Making m);
    // `key`'s template `which` (null: one not ready yet) failed with `why`;
    // it is let go of, and made again when the table says so.
    void template_failed(const std::string& key, const std::shared_ptr<ForkServer>& which, const std::string& why);
    // After a take from `key`'s template: its next spare forked ahead on the
    // refill thread, unless one waits or is on the way.
    void refill(const std::string& key);

    // Returns once every refill posted so far has run. (A template's imports
    // are not waited for: they may take minutes.)
    void settle_refills() const { forks_.settle(); }
    // The last jobs of both threads run on the caller's thread; with the
    // keeper ending they give up at once.
    void close();

private:
    void await_template(const std::string& key, const std::shared_ptr<ForkServer>& t);
    // A spare forked ahead from `key`'s template `t`.
    void refill_now(const std::string& key, const std::shared_ptr<ForkServer>& t);

    KeeperState& state_;
    ChildEnder& ender_;
    ChildStarter& starter_;
    const KeyedGuard keyed_{state_.templates, ender_};
    // Declared last, stopped first: their jobs use the members above.
    JobThread makes_{"template", std::chrono::hours(1)};
    // Spares forked ahead from templates: never behind an interpreter's
    // start, so a plan that waits for its template's next spare waits for
    // one fork, not the start thread's queue.
    JobThread forks_{"refill", std::chrono::hours(1)};
};

}  // namespace vorn::host
