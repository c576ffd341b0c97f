// A short notation for plans in test expectations:
// Sequence[Execute a, Parallel[Execute b, Cached c], Composite[d, e]].
#pragma once

#include <string>

#include "vorn/compiler/execution_plan.hpp"

namespace vorn::testing {

// Builds the text by recursion over the children, so deep plans use as much call depth as they
// have levels.
inline std::string shape(const ExecutionPlan& p) {
    auto list = [](const std::vector<ExecutionPlan>& xs) {
        std::string s;
        // The separator goes before each element but the first, so an empty list gives empty
        // brackets.
        for (std::size_t i = 0; i < xs.size(); ++i) s += (i ? ", " : "") + shape(xs[i]);
        return s;
    };
    switch (p.kind()) {
        case ExecutionPlan::Kind::Sequence: return "Sequence[" + list(p.as<ExecutionPlan::Sequence>().steps) + "]";
        case ExecutionPlan::Kind::Parallel: return "Parallel[" + list(p.as<ExecutionPlan::Parallel>().branches) + "]";
        case ExecutionPlan::Kind::Execute: return "Execute " + p.as<ExecutionPlan::Execute>().node_id;
        // The key is left out, so plans that differ only in their keys give the same text; use ==
        // where the key matters.
        case ExecutionPlan::Kind::Cached: return "Cached " + p.as<ExecutionPlan::Cached>().node_id;
        case ExecutionPlan::Kind::Loop: {
            const auto& l = p.as<ExecutionPlan::Loop>();
            std::string s = "Loop(" + l.node_id + ", " + shape(*l.body);
            // A maximum of 0 still prints, as "max 0", because the test is for presence and not
            // for the value.
            if (l.max_iterations) s += ", max " + std::to_string(*l.max_iterations);
            return s + ")";
        }
        case ExecutionPlan::Kind::Branch: {
            const auto& b = p.as<ExecutionPlan::Branch>();
            std::string s = "Branch(" + b.node_id;
            // Arms keep their order and repeated names: two arms k give "k: Empty, k: Empty".
            for (const auto& arm : b.arms) s += ", " + arm.name + ": " + shape(*arm.plan);
            return s + ")";
        }
        case ExecutionPlan::Kind::Remote: {
            const auto& r = p.as<ExecutionPlan::Remote>();
            return "Remote(" + r.node_id + ", " + r.target.display() + ", " + shape(*r.plan) + ")";
        }
        case ExecutionPlan::Kind::Composite: {
            const auto& ids = p.as<ExecutionPlan::Composite>().node_ids;
            std::string s;
            for (std::size_t i = 0; i < ids.size(); ++i) s += (i ? ", " : "") + ids[i];
            return "Composite[" + s + "]";
        }
        case ExecutionPlan::Kind::Empty: return "Empty";
    }
    // Reached only when kind() matches none of the cases; without a default label, compilers can
    // warn about an enumerator that is not handled.
    return "?";
}

}  // namespace vorn::testing
