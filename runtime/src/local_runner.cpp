#include "vorn/runtime/local_runner.hpp"

#include <chrono>
#include <unordered_map>

#include "vorn/core/util.hpp"
#include "vorn/runtime/context.hpp"
#include "vorn/runtime/executor.hpp"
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
    if (c.node_ids.empty()) return std::nullopt;
    FilterPtr first = library.get(c.node_ids.front());
    if (!first) return std::nullopt;
    return first->composite_fit(c.node_ids, x, y);
}

void merge_composite(const ExecutionPlan::Composite& c, CompositeFit& group, FitResultMap& results) {
    for (auto& [id, state] : group.states) results.insert_or_assign(state_entry(id), std::move(state));
    results.insert_or_assign(c.node_ids.back(), group.output);
}

template <typename F>
Result<Value> guarded(std::string_view node_id, const char* what, F&& call) {
    return catch_panic(std::forward<F>(call), [&](const std::string& text) -> Result<Value> {
        return std::unexpected(VornError::execution(std::string(node_id), std::string(what) + " panicked: " + text));
    });
}

// Every node of the plan in plan order, as one chain.
Result<FitOutput> fit_node_by_node(const ExecutionPlan& plan, const FilterLibrary& library, CacheStore& cache,
                                   const EventBusPtr& events, const Value& x, const Value* y) {
    const std::vector<std::string> ids = owned_ids(plan);
    const GraphInfo chain = GraphInfo::for_linear(std::span<const std::string>(ids));
    const std::string run_id = util::timestamp_id("fit");
    FitResultMap outputs;
    std::unordered_map<std::string, Value> states;
    if (!ids.empty()) outputs.insert_or_assign(std::string(kInputPrefix) + ids.front(), x.clone());

    Value last = Value::empty();
    for (const std::string& id : ids) {
        FilterPtr filter = library.get(id);
        if (!filter) return std::unexpected(VornError::node_not_found(id));
        const FilterMeta meta = filter->meta();
        if (events) events->emit(Event::NodeStarted{run_id, id, meta.kind});

        const auto& preds = chain.predecessors(id);
        const Value* found = preds.empty() ? nullptr : [&]() -> const Value* {
            auto it = outputs.find(preds.front());
            return it == outputs.end() ? nullptr : &it->second;
        }();
        const Value input = found ? found->clone() : x.clone();
        const auto start = Clock::now();

        Value state;
        if (meta.kind == FilterKind::Trainable) {
            const CacheKey key = state_cache_key(filter->config_hash(), input, y);
            VORN_TRY(std::optional<Value> hit, cache.get(key));
            if (hit) {
                state = std::move(*hit);
            } else {
                VORN_TRY(state, guarded(id, "fit", [&] { return filter->fit(input, y); }));
                (void)cache.put(key, state);  // a cache that refuses only costs a refit later
            }
            states.insert_or_assign(id, state.clone());
        } else if (const Value* stored = library.get_state(id)) {
            state = stored->clone();
        }

        VORN_TRY(Value out, guarded(id, "forward", [&] { return filter->forward(input, state); }));
        if (events)
            events->emit(Event::NodeCompleted{run_id, id, TimeSpan::from(Clock::now() - start), out.fmt()});
        last = out.clone();
        outputs.insert_or_assign(id, std::move(out));
    }
    for (auto& [id, state] : states) outputs.insert_or_assign(state_entry(id), std::move(state));
    return FitOutput{std::move(last), std::move(outputs)};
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
        return fit_node_by_node(plan, library, cache, events, x, y);
    }
    if (plan.is<ExecutionPlan::Sequence>()) {
        Value current = x.clone();
        FitResultMap results;
        for (const ExecutionPlan& step : plan.as<ExecutionPlan::Sequence>().steps) {
            if (step.is<ExecutionPlan::Composite>()) {
                const auto& c = step.as<ExecutionPlan::Composite>();
                if (auto group = try_composite(c, library, current, y)) {
                    if (!*group) return std::unexpected(std::move(*group).error());
                    merge_composite(c, **group, results);
                    current = std::move((*group)->output);
                    continue;
                }
            }
            VORN_TRY(FitOutput sub, fit_plan(step, library, cache, events, current, y));
            for (auto& [k, v] : sub.results) results.insert_or_assign(k, std::move(v));
            current = std::move(sub.output);
        }
        return FitOutput{std::move(current), std::move(results)};
    }
    return fit_node_by_node(plan, library, cache, events, x, y);
}

}  // namespace

Result<FitOutput> LocalRunner::fit(const ExecutionPlan& plan, const FilterLibrary& library, CacheStore& cache,
                                   const EventBusPtr& events, const Value& x, const Value* y) const {
    return fit_plan(plan, library, cache, events, x, y);
}

Result<Value> LocalRunner::forward(const ExecutionPlan& plan, const FilterLibrary& library, CacheStore& cache,
                                   const EventBusPtr& events, const Value& input) const {
    const std::vector<std::string> ids = owned_ids(plan);
    Context ctx = Context(events, util::timestamp_id("forward"))
                      .with_graph_info(GraphInfo::for_linear(std::span<const std::string>(ids)));
    if (!ids.empty()) ctx.set(std::string(kInputPrefix) + ids.front(), input.clone());
    ctx.set(std::string(kRunInputId), input.clone());

    VORN_CHECK(executor::execute(plan, ctx, library, cache));

    if (ctx.order.empty()) return std::unexpected(VornError::other("no output produced"));
    auto it = ctx.outputs.find(ctx.order.back());
    if (it == ctx.outputs.end() || !it->second.is_materialized())
        return std::unexpected(VornError::other("no output produced"));
    auto node = ctx.outputs.extract(it);
    return *std::move(node.mapped()).take_value();
}

}  // namespace vorn
