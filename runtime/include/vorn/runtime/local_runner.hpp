// LocalRunner: the one fit engine, of a worker's plan execution and of a
// graph's local fit. Forward runs the plan with the executor over a fresh
// context whose input feeds the plan's first node (every root, given a graph).
// Fit walks the plan's nodes as one chain (whatever its structure), or, given a
// graph, in plan order fed from their predecessors; it fits every trainable
// filter, reusing states cached for the same configuration, input and labels,
// and runs each filter forward so that the next ones are fitted on its output.
// Keeps nothing between calls.
//
// A fit over a graph is the graph's local fit exactly: one run id with the
// prefix "graph_fit", a missing filter is "filter not found: <id>", a cache
// that fails to answer counts as a miss, and a filter that is not trainable
// runs forward with the empty state.
#pragma once

#include "vorn/runtime/runner.hpp"

namespace vorn {

class LocalRunner final : public Runner {
public:
    Result<FitOutput> fit(const ExecutionPlan& plan, const FilterLibrary& library, CacheStore& cache,
                          const EventBusPtr& events, const Value& x, const Value* y, const GraphInfo* graph = nullptr,
                          const FitStateSink* on_state = nullptr) const override;
    // Given a graph, the output is that of the first node in plan order that
    // feeds no other node of the plan.
    Result<Value> forward(const ExecutionPlan& plan, const FilterLibrary& library, CacheStore& cache,
                          const EventBusPtr& events, const Value& input,
                          const GraphInfo* graph = nullptr) const override;
    // The same, taking the input over: a large input is then held once, not
    // beside its copy in the run's context.
    Result<Value> forward(const ExecutionPlan& plan, const FilterLibrary& library, CacheStore& cache,
                          const EventBusPtr& events, Value&& input, const GraphInfo* graph = nullptr) const;
};

}  // namespace vorn
