// LocalRunner: the engine of a worker's plan execution. Forward runs the plan
// with the executor over a fresh context whose input feeds the plan's first
// node. Fit walks the plan's nodes as one chain (whatever its structure),
// fitting every trainable filter, reusing states cached for the same
// configuration, input and labels, and running each filter forward so the next
// one is fitted on its output. Keeps nothing between calls.
#pragma once

#include "vorn/runtime/runner.hpp"

namespace vorn {

class LocalRunner final : public Runner {
public:
    Result<FitOutput> fit(const ExecutionPlan& plan, const FilterLibrary& library, CacheStore& cache,
                          const EventBusPtr& events, const Value& x, const Value* y) const override;
    Result<Value> forward(const ExecutionPlan& plan, const FilterLibrary& library, CacheStore& cache,
                          const EventBusPtr& events, const Value& input) const override;
};

}  // namespace vorn
