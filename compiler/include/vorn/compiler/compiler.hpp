// The compiler: turns a validated pipeline graph into an ExecutionPlan with
// diagnostics. Passes, in order: validate and order the graph, scan for
// gradient-flow and schema warnings, build one step per depth level, mark
// cached steps, wrap remote steps, group differentiable runs, simplify.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorn/compiler/diagnostic.hpp"
#include "vorn/compiler/execution_plan.hpp"
#include "vorn/compiler/filter_registry.hpp"
#include "vorn/core/cache_store.hpp"
#include "vorn/core/error.hpp"
#include "vorn/core/graph.hpp"

namespace vorn {

// The state of one compile call. The graph and the registry are borrowed for
// its lifetime; nothing is kept between calls. A node's metadata is asked of
// the registry once per compile, when a pass first needs it (a Python
// filter's is read from its attributes), and every later pass reuses that
// answer.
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
    static constexpr std::uint32_t kNone = UINT32_MAX;

    // The first node with this id, as an index into the graph's nodes; kNone
    // when there is none.
    std::uint32_t index_of(std::string_view id) const;
    std::string_view id_of(std::uint32_t n) const { return graph_.nodes[n].id; }
    // The edges entering (leaving) node n, as edge indices in edge order.
    std::span<const std::uint32_t> in_edges(std::uint32_t n) const;
    std::span<const std::uint32_t> out_edges(std::uint32_t n) const;
    // The registry's metadata of node n (or of an id that is no node), asked
    // once per compile.
    const std::optional<FilterMeta>& meta_of(std::uint32_t n) const;
    const std::optional<FilterMeta>& meta_of(std::string_view id) const;

    Result<std::vector<std::uint32_t>> order() const;
    void scan_gradient_flow(const std::vector<std::uint32_t>& order);
    void scan_schemas(const std::vector<std::uint32_t>& order);
    ExecutionPlan plan_levels(const std::vector<std::uint32_t>& order);
    ExecutionPlan plan_for_index(std::uint32_t n);
    Status compute_cache_keys(const std::vector<std::uint32_t>& order, CacheStore& cache);
    ExecutionPlan apply_cache_to_plan(ExecutionPlan plan) const;
    void flush_diff_group(std::vector<std::string>& pending, std::vector<ExecutionPlan>& out) const;

    std::vector<Diagnostic> diagnostics_;
    const Graph& graph_;
    const FilterRegistry& registry_;
    CompileMode mode_;

    // An index of the graph built once per compile, so that every pass works
    // on node indices and each neighbourhood query is a slice: compile stays
    // linear in nodes and edges.
    std::unordered_map<std::string_view, std::uint32_t> index_;
    std::size_t first_repeat_ = SIZE_MAX;        // position of the first node whose id is taken
    std::vector<std::uint32_t> edge_source_;     // node index of each edge's source, or kNone
    std::vector<std::uint32_t> edge_target_;     // node index of each edge's target, or kNone
    std::vector<std::uint32_t> in_start_, in_;   // edges entering each node, edge order
    std::vector<std::uint32_t> out_start_, out_; // edges leaving each node, edge order

    // The cache pass's tables, by node index: a key for every node with a
    // configuration hash, and whether the cache holds it.
    std::vector<std::optional<CacheKey>> keys_;
    std::vector<bool> cached_;
    bool any_cached_ = false;  // without one, rewriting the plan would change nothing
    // Answers of the registry by node index, filled as the passes ask.
    mutable std::vector<std::optional<std::optional<FilterMeta>>> metas_;
    mutable std::optional<FilterMeta> stray_meta_;
};

namespace compiler {

// Compiles `graph` in `mode`; `cache` may be null.
Result<CompileResult> compile(const Graph& graph, const FilterRegistry& registry, CompileMode mode,
                              CacheStore* cache = nullptr);

}  // namespace compiler

}  // namespace vorn
