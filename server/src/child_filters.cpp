// The filters a plan or stream runs in Python live in children of that run
// alone: a child's filter state and module state never reach another run.
// The worker's library keeps what a child is made from (each filter's pickled
// bytes and interpreter) and the fitted states, which are values, within its
// bound; a node the plan names must be sent or held there.
#include <map>
#include <set>

#include "vorn/core/mutex.hpp"
#include "vorn/host/children/python_process.hpp"
#include "vorn/host/children/subprocess_filter.hpp"
#include "vorn/protocol/message_limits.hpp"
#include "vorn/server/log_target.hpp"
#include "vorn/server/worker.hpp"
#include "vorn/wire/log.hpp"
#include "vorn/wire/debug_text.hpp"
#include "worker_state.hpp"

namespace vorn::server {

namespace {

void log(wire::LogLevel level, std::string message) { wire::log_event(level, kWorkerLogTarget, message); }

// A node the plan names that was neither sent nor held: left out, it would be
// run around silently.
std::string no_filter_text(std::string_view id) {
    return "node `" + std::string(id) +
           "` has no filter on this worker: none was sent with the plan and the worker holds none under that id "
           "(never sent, or dropped from its filter library, which keeps the nodes of earlier plans only within "
           "a bound); send the node's filter with the plan";
}

// One child of a run: the filters it loads and the states set in it after.
struct ChildPlan {
    std::vector<host::ChildFilter> filters;
    std::vector<std::pair<std::string, const Value*>> states;
    // Only bytes states go into the child (the others travel with each
    // FORWARD, as when they were fitted); a sent one is announced, and
    // a refusal warned of.
    std::vector<bool> sent;
    // What the sent filters require: children of a set seen before are
    // forked with its libraries already imported.
    host::RequirementSet requirements;
};

// A run's children by interpreter, the plan's own first.
using ChildGroups = std::vector<std::pair<std::string, ChildPlan>>;
using NodeIds = std::set<std::string, std::less<>>;
// The child each node of a run is loaded in.
using ChildOf = std::map<std::string, host::PythonProcessPtr, std::less<>>;

ChildPlan& group_of(ChildGroups& groups, const std::string& interpreter) {
    for (auto& [name, g] : groups)
        if (name == interpreter) return g;
    return groups.emplace_back(interpreter, ChildPlan{}).second;
}

// The plan's serialized filters, into a child of `python` (with
// `send_states`, their states too); returns their ids.
NodeIds add_sent_filters(ChildGroups& groups, const SerializedPlan& plan, const std::string& python,
                         bool send_states) {
    NodeIds sent_ids;
    if (plan.filters.empty()) return sent_ids;
    ChildPlan& own = group_of(groups, python);
    own.requirements = Worker::requirements_of(plan.filters);
    for (const SerializedFilter& f : plan.filters) {
        sent_ids.insert(f.node_id);
        own.filters.push_back(host::ChildFilter{f.node_id, f.pickled_filter, f.trainable});
        if (send_states && f.state) {
            own.states.emplace_back(f.node_id, &*f.state);
            own.sent.push_back(true);
        }
    }
    return sent_ids;
}

// Every node the plan names but did not send is held by the library, and
// is used again now (before anything starts: a missing one fails the run).
Status touch_held_filters(Worker::State& s, const SerializedPlan& plan, const NodeIds& sent_ids) {
    for (std::string_view id : plan.plan.node_ids()) {
        if (sent_ids.contains(id)) continue;
        if (!s.library.get(id)) return std::unexpected(VornError::other(no_filter_text(id)));
        s.library.touch(id);
    }
    return {};
}

// The library's Python filters of the plan's other nodes, each into a child
// of the interpreter it came with, its bytes state with it.
void add_held_filters(ChildGroups& groups, const Worker::State& s, const SerializedPlan& plan,
                      const NodeIds& sent_ids) {
    NodeIds reloaded;
    for (std::string_view id : plan.plan.node_ids()) {
        if (sent_ids.contains(id) || reloaded.contains(id)) continue;
        FilterPtr held = s.library.get(id);
        std::any self = held ? held->as_any() : std::any();
        auto* const* shipped = std::any_cast<host::SubprocessFilter*>(&self);
        if (!shipped) continue;
        const host::SubprocessFilter& f = **shipped;
        const std::string interpreter = f.python().empty() ? std::string(kDefaultPython) : f.python();
        ChildPlan& g = group_of(groups, interpreter);
        g.filters.push_back(f.child_filter());
        if (const Value* state = s.library.get_state(id); state && state->is_bytes()) {
            g.states.emplace_back(std::string(id), state);
            g.sent.push_back(false);
        }
        reloaded.emplace(id);
    }
}

// Sets a group's states in its child and adds its signal to `run`, both
// under the child's mutex.
void set_child_states(host::SharedPythonProcess& child, const ChildPlan& g, RunFilters& run) {
    MutexLock lock(child.mutex);
    run.children.push_back(child.process.signal_handle());
    for (std::size_t i = 0; i < g.states.size(); ++i) {
        const auto& [node, state] = g.states[i];
        if (g.sent[i]) log(wire::LogLevel::Info, "Loading trained state from previous epoch");
        // Only a bytes state (weights, a pickled object) goes into the
        // child; any other state reaches the filter with each FORWARD,
        // so refusing it here would warn of "fresh weights" that are
        // never used.
        if (!state->is_bytes()) continue;
        // A state the child cannot take leaves it with the filter as pickled.
        if (auto set = child.process.set_state(node, *state); !set)
            log(wire::LogLevel::Warn, "Failed to load state (will use fresh weights)");
    }
}

// A child per group, its filters loaded and its states set, each signal in
// `run`; on failure the children started so far end as they are let go of.
Result<ChildOf> start_children(Worker::State& s, const ChildGroups& groups, RunFilters& run) {
    ChildOf child_of;
    for (const auto& [interpreter, g] : groups) {
        log(wire::LogLevel::Info, "Spawning Python process for " + std::to_string(g.filters.size()) + " filters");
        auto child = s.keeper.take(interpreter, g.filters, g.requirements);
        if (!child) {
            log(wire::LogLevel::Error,
                "Failed to spawn Python process: " + wire::log_text(child.error().message()));
            return std::unexpected(std::move(child).error());
        }
        set_child_states(**child, g, run);
        for (const host::ChildFilter& f : g.filters) child_of.insert_or_assign(f.node_id, *child);
    }
    return child_of;
}

// Every child has started: the plan's filters (without a child) and their
// states go into the library.
void register_sent_filters(Worker::State& s, const SerializedPlan& plan, const std::string& python) {
    for (const SerializedFilter& f : plan.filters) {
        auto filter = std::make_shared<host::SubprocessFilter>(f.node_id, nullptr, f.trainable, f.pickled_filter, python);
        // A state held under this id belongs to the filter registered there
        // before; another filter (another pickle) sent without a state must
        // not be handed it: a stateless filter gets None, as it does locally.
        const auto before = s.library.config_hash(f.node_id);
        const bool other_filter = before && *before != filter->config_hash();
        s.library.register_filter(f.node_id, std::move(filter));
        if (f.state) {
            s.library.set_state(f.node_id, f.state->clone());
        } else if (other_filter && s.library.get_state(f.node_id)) {
            s.library.set_state(f.node_id, Value::empty());
        }
    }
    if (!plan.filters.empty()) log(wire::LogLevel::Info, "Filters registered, Python process ready");
}

// The run's library: each node's filter, bound to the child it was loaded
// in, with its state.
void add_run_filters(const Worker::State& s, const SerializedPlan& plan, const ChildOf& child_of, RunFilters& run) {
    auto add = [&](std::string_view id) {
        FilterPtr held = s.library.get(id);
        if (!held) return;
        if (auto child = child_of.find(id); child != child_of.end()) {
            std::any self = held->as_any();
            auto* const* shipped = std::any_cast<host::SubprocessFilter*>(&self);
            if (shipped) held = (*shipped)->in_process(child->second);
        }
        run.library.register_filter(std::string(id), std::move(held));
        // The worker's own copy, shared: a state never changes once stored
        // (a later plan's replaces it), so the run keeps the one it began with
        // without a second copy of a fitted model beside it.
        run.library.set_shared_state(std::string(id), s.library.shared_state(id));
    };
    for (std::string_view id : plan.plan.node_ids()) add(id);
    // Filters sent for no node of the plan still run in its child, as before.
    for (const SerializedFilter& f : plan.filters)
        if (!run.library.get(f.node_id)) add(f.node_id);
}

}  // namespace

Result<RunFilters> Worker::prepare_run(const SerializedPlan& plan, const std::string& python, bool send_states) {
    State& s = *state_;
    ChildGroups groups;
    const NodeIds sent_ids = add_sent_filters(groups, plan, python, send_states);
    VORN_CHECK(touch_held_filters(s, plan, sent_ids));
    add_held_filters(groups, s, plan, sent_ids);

    RunFilters run;
    VORN_TRY(const ChildOf child_of, start_children(s, groups, run));
    register_sent_filters(s, plan, python);
    add_run_filters(s, plan, child_of, run);
    // The run has what it needs: the library may drop its least recently used.
    trim_library();
    return run;
}

}  // namespace vorn::server
