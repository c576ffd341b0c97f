// The plan executor: walks an ExecutionPlan inside a Context, runs each node's
// filter forward with the node's fitted state, stores every output in the
// context, announces node events, reads cached steps from a CacheStore, decides
// loops and branches from node outputs, runs parallel branches on threads of
// their own and hands remote steps to the context's transport. It returns
// success or the first error; results stay in the context.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vorn/compiler/execution_plan.hpp"
#include "vorn/core/cache_store.hpp"
#include "vorn/core/error.hpp"
#include "vorn/runtime/context.hpp"
#include "vorn/runtime/filter_library.hpp"

namespace vorn::executor {

// Loops without a bound of their own stop after this many body runs.
inline constexpr std::uint64_t kDefaultMaxIterations = 100;
// The error of a run stopped by its user's interrupt (Context::interrupted).
inline constexpr std::string_view kRunInterrupted = "interrupted";

// Runs one plan step (with its children).
Status execute(const ExecutionPlan& plan, Context& ctx, const FilterLibrary& library, CacheStore& cache);

// Runs one node: its filter forward on its input and fitted state; stores the
// output and sends NodeStarted, then NodeCompleted or NodeFailed. A filter that
// throws becomes an execution error "filter panicked: ...".
Status execute_node(std::string_view node_id, Context& ctx, const FilterLibrary& library);

// The input of a node: its one predecessor's output; a JSON object of the
// outputs of several predecessors keyed by id; or, without predecessors, the
// output stored last. Empty when there is nothing to take. A value held in
// a slot is shared, not copied; never null.
std::shared_ptr<const Value> resolve_input(std::string_view node_id, const Context& ctx);

// The value a slot stands for: a copy of a materialized value, a spilled value
// read back from the store, or nothing.
std::optional<Value> resolve_value(const VirtualValue& slot, const DataStorePtr& store);

// Runs every branch on its own thread and snapshot, then merges the new
// outputs in branch order; the first failing branch in plan order wins.
Status execute_parallel(const std::vector<ExecutionPlan>& branches, Context& ctx, const FilterLibrary& library,
                        CacheStore& cache);

}  // namespace vorn::executor
