/*
 * Fits a plan's filters on an input and runs a plan forward to one output value. Fitting with a
 * graph walks the nodes in plan order, each fed by its predecessors; without one, the plan is
 * fitted as a chain, where a composite may be fitted as a group and a sequence hands each step's
 * output to the next. Both ways collect outputs and states in one result map, the states under
 * prefixed keys. Forward leaves the steps to the executor and then picks the output from the
 * context it filled.
 */
#include "vorn/runtime/local_runner.hpp"

#include <chrono>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "vorn/core/util.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/runtime/context.hpp"
#include "vorn/runtime/executor.hpp"
#include "vorn/runtime/fit_step.hpp"
#include "vorn/runtime/graph_info.hpp"
#include "vorn/runtime/panic.hpp"
#include "vorn/runtime/state_key.hpp"

namespace vorn {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> owned_ids(const ExecutionPlan& plan) {
    std::vector<std::string> ids;
    for (std::string_view id : plan.node_ids()) ids.emplace_back(id);
    return ids;
}

std::string state_entry(std::string_view node_id) { return std::string(kStatePrefix) + std::string(node_id); }

// A group fit by the group's first filter, or nothing when that filter is
// missing, does not fit groups, or the group has no nodes.
std::optional<Result<CompositeFit>> try_composite(const ExecutionPlan::Composite& c, const FilterLibrary& library,
                                                  const Value& x, const Value* y) {
    // An empty optional sends the caller to the node-by-node fit, while a group fit that was tried
    // and failed comes back as an error and ends the whole fit.
    if (c.node_ids.empty()) return std::nullopt;
    FilterPtr first = library.get(c.node_ids.front());
    if (!first) return std::nullopt;
    return first->composite_fit(c.node_ids, x, y);
}

// Only the group's last node gets an output entry. Reading back() relies on try_composite having
// turned away empty groups, and group.output is not moved from because the caller still takes it
// as its own output.
void merge_composite(const ExecutionPlan::Composite& c, CompositeFit& group, FitResultMap& results) {
    for (auto& [id, state] : group.states) results.insert_or_assign(state_entry(id), std::move(state));
    results.insert_or_assign(c.node_ids.back(), group.output);
}

// A panic in the filter becomes an execution error naming the node and the phase, such as "fit
// panicked: ...".
template <typename F>
Result<Value> guarded(std::string_view node_id, const char* what, F&& call) {
    return catch_panic(std::forward<F>(call), [&](const std::string& text) -> Result<Value> {
        return std::unexpected(VornError::execution(std::string(node_id), std::string(what) + " panicked: " + text));
    });
}

// What sets a walk over a graph apart from one over a chain.
struct Walk {
    // Borrowed, like on_state: the graph info must outlive the walk.
    const GraphInfo& preds;
    // Also decides whether the cache may fail, whether the library's stored states are used,
    // whether the input gets an entry and which error a missing filter gives.
    bool as_graph;
    const FitStateSink* on_state;
};

constexpr std::string_view kFilterNotFound = "filter not found: ";

// The input of a node: none of its predecessors has run (or it has none): x;
// one predecessor: its output. Several, over a graph: a JSON object of the
// outputs present, keyed (and so sorted) by id, a repeated one counted once.
// Answers a view where it can, so that a large input is not copied per node.
const Value* node_input(const std::vector<std::string>& preds, const FitResultMap& outputs, const Value& x,
                        std::optional<Value>& merged) {
    if (preds.empty()) return &x;
    if (preds.size() == 1) {
        auto it = outputs.find(preds.front());
        return it == outputs.end() ? &x : &it->second;
    }
    wire::JsonObject obj;
    for (const std::string& p : preds) {
        auto it = outputs.find(p);
        if (it != outputs.end()) obj.set(p, value_to_json_document(it->second));
    }
    // The merged object lives in the caller's optional, so the returned pointer stays valid as
    // long as that does. With predecessors a and b of which only a has run, the object has the
    // single member a.
    merged = Value::json(wire::Json(std::move(obj)));
    return &*merged;
}

// Looks the state up in the cache, or fits the filter and caches its state.
// Over a graph a cache that fails to answer counts as a miss; over a chain
// its error ends the fit.
Result<Value> trainable_state(Filter& filter, std::string_view id, CacheStore& cache, const Value& input,
                              const Value* y, bool lenient) {
    // The key covers the filter's configuration, the input and the target, so a change in one of
    // them leads to a fresh fit instead of an old state.
    const CacheKey key = state_cache_key(filter.config_hash(), input, y);
    Result<std::optional<Value>> hit = cache.get(key);
    if (!hit && !lenient) return std::unexpected(std::move(hit).error());
    if (hit && *hit) return std::move(**hit);
    VORN_TRY(Value state, guarded(id, "fit", [&] { return filter.fit(input, y); }));
    (void)cache.put(key, state);  // a cache that refuses only costs a refit later
    return state;
}

// Every node of the plan in plan order, fed as the walk says.
Result<FitOutput> fit_node_by_node(const ExecutionPlan& plan, const FilterLibrary& library, CacheStore& cache,
                                   const EventBusPtr& events, const Value& x, const Value* y, const Walk& walk) {
    const std::vector<std::string> ids = owned_ids(plan);
    const std::string run_id = util::timestamp_id(walk.as_graph ? "graph_fit" : "fit");
    FitResultMap outputs;
    std::unordered_map<std::string, Value> states;
    // Only a chain has one node that takes the input.
    if (!ids.empty() && !walk.as_graph) outputs.insert_or_assign(std::string(kInputPrefix) + ids.front(), x.clone());

    const Value* last = nullptr;
    for (const std::string& id : ids) {
        FilterPtr filter = library.get(id);
        if (!filter) {
            if (walk.as_graph) return std::unexpected(VornError::other(std::string(kFilterNotFound) + id));
            return std::unexpected(VornError::node_not_found(id));
        }
        const FilterKind kind = filter->meta().kind;
        if (events) events->emit(Event::NodeStarted{run_id, id, kind});

        std::optional<Value> merged;
        // May be a view into outputs, so outputs is left unchanged until forward has returned.
        const Value& input = *node_input(walk.preds.predecessors(id), outputs, x, merged);
        const auto start = Clock::now();

        // Gives this node a step number of its own, which FitStep::current() reports on this
        // thread during both fit and forward; the outer number returns when the iteration ends.
        FitStep step;
        Value state;
        const bool trainable = kind == FilterKind::Trainable;
        if (trainable) {
            VORN_TRY(state, trainable_state(*filter, id, cache, input, y, walk.as_graph));
        } else if (const Value* stored = walk.as_graph ? nullptr : library.get_state(id)) {
            // Over a chain, a filter that is not trainable runs with the state the library holds
            // for it; over a graph, its state stays default-constructed.
            state = stored->clone();
        }

        VORN_TRY(Value out, guarded(id, "forward", [&] { return filter->forward(input, state); }));
        // The summary is taken here because out is moved into outputs below.
        if (events && events->receiver_count() > 0)
            events->emit(Event::NodeCompleted{run_id, id, TimeSpan::from(Clock::now() - start), out.fmt()});
        if (trainable) {
            // The sink sees a state only after the node's forward has succeeded, and before the
            // state is moved away. If a later node fails, the calls already made stand.
            if (walk.on_state) (*walk.on_state)(id, state);
            states.insert_or_assign(id, std::move(state));
        }
        auto [slot, fresh] = outputs.insert_or_assign(id, std::move(out));
        last = &slot->second;
    }
    // Cloned because the same value also stays in the results under its node id. A plan without
    // nodes gives the empty value.
    Value output = last ? last->clone() : Value::empty();
    for (auto& [id, state] : states) outputs.insert_or_assign(state_entry(id), std::move(state));
    return FitOutput{std::move(output), std::move(outputs)};
}

// Each node takes the output of the one before it and the first takes x, whatever kind of step the
// ids came from.
Result<FitOutput> fit_chain(const ExecutionPlan& plan, const FilterLibrary& library, CacheStore& cache,
                            const EventBusPtr& events, const Value& x, const Value* y) {
    const std::vector<std::string> ids = owned_ids(plan);
    const GraphInfo chain = GraphInfo::for_linear(std::span<const std::string>(ids));
    return fit_node_by_node(plan, library, cache, events, x, y, Walk{chain, false, nullptr});
}

Result<FitOutput> fit_plan(const ExecutionPlan& plan, const FilterLibrary& library, CacheStore& cache,
                           const EventBusPtr& events, const Value& x, const Value* y) {
    if (plan.is<ExecutionPlan::Composite>()) {
        const auto& c = plan.as<ExecutionPlan::Composite>();
        if (auto group = try_composite(c, library, x, y)) {
            if (!*group) return std::unexpected(std::move(*group).error());
            FitResultMap results;
            merge_composite(c, **group, results);
            return FitOutput{std::move((*group)->output), std::move(results)};
        }
        return fit_chain(plan, library, cache, events, x, y);
    }
    if (plan.is<ExecutionPlan::Sequence>()) {
        // The output of each step becomes the input of the next, while y stays the same. For steps
        // a, composite {b, c}, d: a is fitted on x, the group on a's output, and d on the group's
        // output, which is filed under c.
        Value current = x.clone();
        FitResultMap results;
        for (const ExecutionPlan& step : plan.as<ExecutionPlan::Sequence>().steps) {
            if (step.is<ExecutionPlan::Composite>()) {
                const auto& c = step.as<ExecutionPlan::Composite>();
                if (auto group = try_composite(c, library, current, y)) {
                    if (!*group) return std::unexpected(std::move(*group).error());
                    // Must come before the move below, which empties the group's output.
                    merge_composite(c, **group, results);
                    current = std::move((*group)->output);
                    continue;
                }
            }
            VORN_TRY(FitOutput sub, fit_plan(step, library, cache, events, current, y));
            // When two steps produce the same key, the later step's value wins.
            for (auto& [k, v] : sub.results) results.insert_or_assign(k, std::move(v));
            current = std::move(sub.output);
        }
        return FitOutput{std::move(current), std::move(results)};
    }
    // Other kinds of step, such as parallel, loop or branch, are fitted once through as a flat
    // chain of their node ids.
    return fit_chain(plan, library, cache, events, x, y);
}

// The first node in plan order that feeds no other node of the plan.
std::optional<std::string> first_leaf(const std::vector<std::string>& ids, const GraphInfo& graph) {
    // Only consumers within the plan count. With a feeding both b and c, the set is {a} and the
    // answer is b; when every node feeds another, there is no leaf.
    std::unordered_set<std::string_view> feeding;
    for (const std::string& id : ids)
        for (const std::string& p : graph.predecessors(id)) feeding.insert(p);
    for (const std::string& id : ids)
        if (!feeding.contains(id)) return id;
    return std::nullopt;
}

}  // namespace

Result<FitOutput> LocalRunner::fit(const ExecutionPlan& plan, const FilterLibrary& library, CacheStore& cache,
                                   const EventBusPtr& events, const Value& x, const Value* y, const GraphInfo* graph,
                                   const FitStateSink* on_state) const {
    // With a graph, the plan only supplies the node order: no group fit is tried. The sink is
    // passed on this path alone.
    if (graph) return fit_node_by_node(plan, library, cache, events, x, y, Walk{*graph, true, on_state});
    return fit_plan(plan, library, cache, events, x, y);
}

Result<Value> LocalRunner::forward(const ExecutionPlan& plan, const FilterLibrary& library, CacheStore& cache,
                                   const EventBusPtr& events, const Value& input, const GraphInfo* graph) const {
    // The other overload consumes its input, so the caller's value is cloned first.
    return forward(plan, library, cache, events, input.clone(), graph);
}

Result<Value> LocalRunner::forward(const ExecutionPlan& plan, const FilterLibrary& library, CacheStore& cache,
                                   const EventBusPtr& events, Value&& input, const GraphInfo* graph) const {
    const std::vector<std::string> ids = owned_ids(plan);
    Context ctx = Context(events, util::timestamp_id("forward"))
                      .with_graph_info(graph ? *graph : GraphInfo::for_linear(std::span<const std::string>(ids)));
    // Both ids hold the one (immutable) input value.
    VirtualValue input_slot = VirtualValue::materialized(std::move(input));
    if (!ids.empty()) ctx.store(std::string(kInputPrefix) + ids.front(), input_slot);
    // Stored last, before execution, because the executor feeds a node without predecessors from
    // the last stored id; the first node thus receives the run's input.
    ctx.store(std::string(kRunInputId), std::move(input_slot));

    VORN_CHECK(executor::execute(plan, ctx, library, cache));

    std::optional<std::string> leaf;
    // The graph's declared output comes first, then its first leaf. Without either, the id stored
    // last is the output.
    if (graph) leaf = graph->output() ? graph->output() : first_leaf(ids, *graph);
    if (ctx.order.empty()) return std::unexpected(VornError::other("no output produced"));
    auto it = ctx.outputs.find(leaf ? *leaf : ctx.order.back());
    // A chosen node that never ran, or whose slot does not hold its value in memory, is an error.
    // This check is also why take_value can be dereferenced below without a test.
    if (it == ctx.outputs.end() || !it->second.is_materialized())
        return std::unexpected(VornError::other("no output produced"));
    // Taking the slot out of the context gives ownership of it, so the value can be taken from it
    // instead of cloned.
    auto node = ctx.outputs.extract(it);
    return *std::move(node.mapped()).take_value();
}

}  // namespace vorn
