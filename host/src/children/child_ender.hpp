// ChildEnder: the keeper's end thread and its work. Children and dropped
// templates are let go of here, off the path of whoever let go; a taken
// child's last handle brings it here, where a key's child is first asked
// what it imported at its plan's end.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "job_thread.hpp"
#include "keeper_state.hpp"
#include "keyed_guard.hpp"
#include "template_table.hpp"
#include "vorn/host/children/python_process.hpp"

namespace vorn::host {

class TemplateMaker;

class ChildEnder {
public:
    // `maker` is asked for a template when a plan's imports call for one.
    ChildEnder(KeeperState& state, TemplateMaker& maker) : state_(state), maker_(maker) {}

    void end_later(PythonProcess child);
    void end_all(std::vector<PythonProcess>& children);
    // A dropped template ends once its last child has: let go of on the end
    // thread, where its end may be waited for.
    void drop_later(TemplateTable::Dropped& dropped);

    // A shared handle whose last release hands the child to `home`'s end
    // thread; `key` names its key (the child is asked its imports first).
    // Once the keeper is gone (`home` expired) it is ended in place.
    static PythonProcessPtr share(std::weak_ptr<ChildEnder> home, PythonProcess child, std::string key);

    // Returns once every job posted so far has run.
    void settle() const { ends_.settle(); }
    // The end thread's last jobs run on the caller's thread; children let
    // go of after this are ended where they are let go of.
    void close() { ends_.finish(); }

private:
    void end_now(PythonProcess& child);
    void finish(SharedPythonProcess& shared, const std::string& key);

    KeeperState& state_;
    TemplateMaker& maker_;
    const KeyedGuard keyed_{state_.templates, *this};
    // Declared last, stopped first: its jobs use the members above.
    JobThread ends_{"end", std::chrono::hours(1)};
};

}  // namespace vorn::host
