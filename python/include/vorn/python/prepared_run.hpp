// The plan a local forward or run executes, kept on the graph object and used
// again while the graph is unchanged (nodes and edges are only ever appended,
// so their counts name its state), its filters report the metadata it was
// compiled from, and the cache answers the questions its compile asked as it
// did then: a reused plan is the plan a new compile would make. Each call
// reads every filter's metadata once, here; the compile and the executor work
// from that reading.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/compiler/diagnostic.hpp"
#include "vorn/compiler/execution_plan.hpp"
#include "vorn/core/cache_key.hpp"
#include "vorn/core/filter.hpp"
#include "vorn/runtime/context.hpp"
#include "vorn/runtime/graph_info.hpp"

namespace vorn::python {

struct PyGraph;

struct PreparedRun {
    CompileMode mode = CompileMode::Inference;
    std::size_t nodes = 0;
    std::size_t edges = 0;
    std::vector<std::optional<FilterMeta>> metas;   // by node, in node order
    std::vector<std::pair<CacheKey, bool>> probes;  // what the compile asked the cache, and its answers
    ExecutionPlan plan = ExecutionPlan::empty();
    GraphInfo info;
    std::shared_ptr<const Context::KindMap> kinds;
    std::optional<std::string> single_root;  // the root, when the graph has exactly one
    std::optional<std::string> first_leaf;   // in node order
    // Whether the plan only calls its nodes one after another on the calling
    // thread (no parallel, loop, branch, cached or remote step).
    bool calls_in_order = false;
};

// The prepared run of `mode` for the graph as it is now: the one kept from an
// earlier call when it still holds, else a new compile (kept for the next
// call). A compile error is returned and nothing is kept. Needs the lock.
Result<std::shared_ptr<const PreparedRun>> prepare_run(PyGraph& g, CompileMode mode);

}  // namespace vorn::python
