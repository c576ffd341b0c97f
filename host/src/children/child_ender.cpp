// ChildEnder's work on the end thread: children ended, dropped templates let
// go of, and a key's child asked what it imported before it is ended.
#include "child_ender.hpp"

#include <utility>

#include "template_maker.hpp"

namespace vorn::host {

void ChildEnder::end_later(PythonProcess child) {
    ends_.post([this, c = std::move(child)]() mutable { end_now(c); });
}

void ChildEnder::end_now(PythonProcess& child) {
    child.end(state_.options.answer_limit);
    state_.counts.ended.fetch_add(1);
}

void ChildEnder::end_all(std::vector<PythonProcess>& children) {
    for (PythonProcess& child : children) end_later(std::move(child));
    children.clear();
}

void ChildEnder::drop_later(TemplateTable::Dropped& dropped) {
    end_all(dropped.spares);
    if (!dropped.servers.empty()) ends_.post([servers = std::move(dropped.servers)]() mutable { servers.clear(); });
    dropped.servers.clear();
}

// On the end thread: the child of a key's plan is asked what it imported
// beyond what it started with (when idle: a child busy with a command
// would answer only after it), then ended.
void ChildEnder::finish(SharedPythonProcess& shared, const std::string& key) {
    MutexLock last_user(shared.mutex);  // uncontended: the handle's last reference is gone
    PythonProcess& child = shared.process;
    if (!key.empty()) {
        Result<std::vector<std::string>> modules =
            !child.busy() && !child.failure()
                ? child.imported_modules(state_.options.answer_limit)
                : std::unexpected(VornError::other("the child was busy or gone at its plan's end"));
        keyed_(key, "learning what a plan imported", [&] {
            TemplateTable::Dropped dropped;
            auto make = state_.templates.learned(key, modules, dropped);
            drop_later(dropped);
            if (make) maker_.make_template(std::move(*make));
        });
    }
    end_now(child);
}

PythonProcessPtr ChildEnder::share(std::weak_ptr<ChildEnder> home, PythonProcess child, std::string key) {
    auto release = [home = std::move(home), key = std::move(key)](SharedPythonProcess* p) {
        std::unique_ptr<SharedPythonProcess> owned(p);
        if (auto ender = home.lock()) {
            ChildEnder* at = ender.get();
            // Dropped unrun once the keeper stops: the child then ends there.
            at->ends_.post([at, c = std::move(owned), key]() mutable { at->finish(*c, key); });
        }
    };
    return PythonProcessPtr(new SharedPythonProcess(std::move(child)), std::move(release));
}

}  // namespace vorn::host
