// Runner: fits or runs a compiled plan in one process. Fit answers the last
// node's output and a result map whose "__state_<id>" entries are the fitted
// states; forward answers the plan's output.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>

#include "vorn/compiler/execution_plan.hpp"
#include "vorn/core/cache_store.hpp"
#include "vorn/core/error.hpp"
#include "vorn/core/value.hpp"
#include "vorn/runtime/event_bus.hpp"
#include "vorn/runtime/filter_library.hpp"

namespace vorn {

inline constexpr std::string_view kStatePrefix = "__state_";
inline constexpr std::string_view kInputPrefix = "__input_";
inline constexpr std::string_view kRunInputId = "__input__";

using FitResultMap = std::unordered_map<std::string, Value>;

struct FitOutput {
    Value output;
    FitResultMap results;
};

class Runner {
public:
    virtual ~Runner() = default;
    virtual Result<FitOutput> fit(const ExecutionPlan& plan, const FilterLibrary& library, CacheStore& cache,
                                  const EventBusPtr& events, const Value& x, const Value* y) const = 0;
    virtual Result<Value> forward(const ExecutionPlan& plan, const FilterLibrary& library, CacheStore& cache,
                                  const EventBusPtr& events, const Value& input) const = 0;
};

}  // namespace vorn
