// What a plan or a stream start does before it is queued behind the worker:
// its filters' Python environment prepared without the worker's mutex, so
// that a long build (pip, no time limit) holds no other client. The work
// then finds its environment ready, or its failure remembered.
#pragma once

#include <functional>
#include <memory>

#include "vorn/protocol/serialized_plan.hpp"
#include "vorn/server/cancel_token.hpp"

namespace vorn::server {

struct ServerState;

// Runs off the I/O threads; given up (its build's command killed) once the
// token is cancelled.
using Preparation = std::move_only_function<void(const std::shared_ptr<CancelToken>&)>;

// None when the plan's filters name no packages: such work is queued at once.
Preparation environment_preparation(const std::shared_ptr<ServerState>& state, const SerializedPlan& plan);

}  // namespace vorn::server
