// The compiler: turns a validated pipeline graph into an ExecutionPlan with
// diagnostics. Passes, in order: validate and order the graph, scan for
// gradient-flow and schema warnings, build one step per depth level, mark
// cached steps, wrap remote steps, group differentiable runs, simplify.
#pragma once

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorn/compiler/diagnostic.hpp"
#include "vorn/compiler/execution_plan.hpp"
#include "vorn/compiler/filter_registry.hpp"
#include "vorn/core/cache_store.hpp"
#include "vorn/core/error.hpp"
#include "vorn/core/graph.hpp"

namespace vorn {

// The state of one compile call. The graph and the registry are borrowed for
// its lifetime; nothing is kept between calls.
class Compiler {
public:
    Compiler(const Graph& graph, const FilterRegistry& registry, CompileMode mode);

    // Runs every pass. The cache is asked only in Inference mode; its failure
    // ends the compile and drops the diagnostics gathered so far.
    Result<CompileResult> compile(CacheStore* cache) &&;

    // The step of one node by its kind; loop bodies and branch arms are built
    // from the node's successors, subgraphs by a nested compile.
    ExecutionPlan plan_for_node(std::string_view node_id);

    // Graph::validate then Graph::topological_sort, with the same errors and
    // order, in one pass linear in nodes and edges: the order every later
    // pass follows.
    Result<std::vector<std::string_view>> validate_and_order() const;

    // The rewrite passes, each taking the plan by value.
    ExecutionPlan resolve_distribution(ExecutionPlan plan) const;
    ExecutionPlan collapse_differentiable(ExecutionPlan plan) const;

    const std::vector<Diagnostic>& diagnostics() const { return diagnostics_; }

private:
    struct Adjacency {
        std::vector<std::string_view> predecessors;  // edge order, duplicates kept
        std::vector<std::string_view> successors;
        std::vector<const Edge*> outgoing;
    };

    const Adjacency* adjacency(std::string_view id) const;
    const Node* node(std::string_view id) const;

    void scan_gradient_flow(const std::vector<std::string_view>& order);
    void scan_schemas(const std::vector<std::string_view>& order);
    ExecutionPlan plan_levels(const std::vector<std::string_view>& order);
    Status compute_cache_keys(const std::vector<std::string_view>& order, CacheStore& cache);
    ExecutionPlan apply_cache_to_plan(ExecutionPlan plan) const;
    void flush_diff_group(std::vector<std::string>& pending, std::vector<ExecutionPlan>& out) const;

    std::vector<Diagnostic> diagnostics_;
    const Graph& graph_;
    const FilterRegistry& registry_;
    CompileMode mode_;

    // Built once per compile so that every neighbourhood query is O(degree).
    std::unordered_map<std::string_view, const Node*> nodes_;
    std::unordered_map<std::string_view, Adjacency> adjacency_;

    // The cache pass's tables: a key for every node with a configuration
    // hash, and the nodes whose key the cache holds.
    std::unordered_map<std::string_view, CacheKey> keys_;
    std::unordered_set<std::string_view> cached_;
};

namespace compiler {

// Compiles `graph` in `mode`; `cache` may be null.
Result<CompileResult> compile(const Graph& graph, const FilterRegistry& registry, CompileMode mode,
                              CacheStore* cache = nullptr);

}  // namespace compiler

}  // namespace vorn
