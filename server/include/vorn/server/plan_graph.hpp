// Where each node of a plan takes its input from. A plan of a graph that is
// not a chain carries "predecessors" in its metadata: an object mapping every
// node id to the ids of its predecessors, in the order the local run uses. A
// plan without it is a chain: each node takes the previous node's output.
#pragma once

#include <optional>

#include "vorn/core/error.hpp"
#include "vorn/protocol/plan_metadata.hpp"
#include "vorn/protocol/serialized_plan.hpp"
#include "vorn/runtime/graph_info.hpp"

namespace vorn::server {

// Nothing for a chain (no "predecessors" member, or metadata that is not an
// object); the graph when the member is well formed. An error when it is not
// an object of string lists, names an id the plan does not run, leaves a node
// of the plan out, or lists a predecessor that does not run before its node;
// also when "output" is there but names no node of the plan.
Result<std::optional<GraphInfo>> plan_predecessors(const SerializedPlan& plan);

}  // namespace vorn::server
