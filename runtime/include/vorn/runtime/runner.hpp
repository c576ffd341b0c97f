// Runner: fits or runs a compiled plan in one process. Fit answers the last
// node's output and a result map whose "__state_<id>" entries are the fitted
// states; forward answers the plan's output.
//
// Without a GraphInfo the plan's nodes form one chain, each fed by the node
// before it. With one, the plan's node sequence is walked as a graph's local
// fit walks it: each node is fed from its predecessors (none: the input; one:
// its output; several: a JSON object of their outputs keyed by id).
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "vorn/compiler/execution_plan.hpp"
#include "vorn/core/cache_store.hpp"
#include "vorn/core/error.hpp"
#include "vorn/core/value.hpp"
#include "vorn/runtime/event_bus.hpp"
#include "vorn/runtime/filter_library.hpp"
#include "vorn/runtime/graph_info.hpp"

namespace vorn {

inline constexpr std::string_view kStatePrefix = "__state_";
inline constexpr std::string_view kInputPrefix = "__input_";
inline constexpr std::string_view kRunInputId = "__input__";

using FitResultMap = std::unordered_map<std::string, Value>;

// Told of each trainable node's state once the node has run forward, so that
// the caller keeps the states of the nodes before one that fails.
using FitStateSink = std::function<void(const std::string& node_id, const Value& state)>;

struct FitOutput {
    Value output;
    FitResultMap results;
};

class Runner {
public:
    virtual ~Runner() = default;
    virtual Result<FitOutput> fit(const ExecutionPlan& plan, const FilterLibrary& library, CacheStore& cache,
                                  const EventBusPtr& events, const Value& x, const Value* y,
                                  const GraphInfo* graph = nullptr, const FitStateSink* on_state = nullptr) const = 0;
    virtual Result<Value> forward(const ExecutionPlan& plan, const FilterLibrary& library, CacheStore& cache,
                                  const EventBusPtr& events, const Value& input,
                                  const GraphInfo* graph = nullptr) const = 0;
};

}  // namespace vorn
