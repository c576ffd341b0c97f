#include "vorn/compiler/compiler.hpp"

#include <algorithm>
#include <string>

namespace vorn {

namespace {

std::string gradient_warning(std::string_view node_id, FilterKind kind) {
    std::string m = "gradient flow interrupted at `";
    m.append(node_id).append("` (").append(filter_kind_name(kind));
    m.append("). Gradients from upstream will not reach downstream filters through this node.");
    return m;
}

std::string schema_warning(std::string_view producer, const Schema& out, std::string_view consumer,
                           const Schema& in) {
    std::string m = "schema mismatch: `";
    m.append(producer).append("` outputs ").append(out.display());
    m.append(" but `").append(consumer).append("` expects ").append(in.display());
    return m;
}

}  // namespace

Compiler::Compiler(const Graph& graph, const FilterRegistry& registry, CompileMode mode)
    : graph_(graph), registry_(registry), mode_(mode) {
    const std::size_t n = graph.nodes.size();
    index_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The first node with an id wins; a later one only makes validation fail.
        if (!index_.emplace(graph.nodes[i].id, static_cast<std::uint32_t>(i)).second && first_repeat_ == SIZE_MAX) {
            first_repeat_ = i;
        }
    }

    // Edges resolved to node indices once, then laid out per node in edge
    // order (edges with a dangling end only make validation fail).
    const std::size_t m = graph.edges.size();
    edge_source_.resize(m);
    edge_target_.resize(m);
    in_start_.assign(n + 1, 0);
    out_start_.assign(n + 1, 0);
    for (std::size_t e = 0; e < m; ++e) {
        edge_source_[e] = index_of(graph.edges[e].source);
        edge_target_[e] = index_of(graph.edges[e].target);
        if (edge_source_[e] == kNone || edge_target_[e] == kNone) continue;
        ++out_start_[edge_source_[e] + 1];
        ++in_start_[edge_target_[e] + 1];
    }
    for (std::size_t i = 0; i < n; ++i) {
        in_start_[i + 1] += in_start_[i];
        out_start_[i + 1] += out_start_[i];
    }
    in_.resize(in_start_[n]);
    out_.resize(out_start_[n]);
    std::vector<std::uint32_t> in_fill(in_start_.begin(), in_start_.end() - 1);
    std::vector<std::uint32_t> out_fill(out_start_.begin(), out_start_.end() - 1);
    for (std::size_t e = 0; e < m; ++e) {
        if (edge_source_[e] == kNone || edge_target_[e] == kNone) continue;
        out_[out_fill[edge_source_[e]]++] = static_cast<std::uint32_t>(e);
        in_[in_fill[edge_target_[e]]++] = static_cast<std::uint32_t>(e);
    }
}

std::uint32_t Compiler::index_of(std::string_view id) const {
    auto it = index_.find(id);
    return it == index_.end() ? kNone : it->second;
}

const std::optional<FilterMeta>& Compiler::meta_of(std::uint32_t n) const {
    if (metas_.size() != graph_.nodes.size()) metas_.resize(graph_.nodes.size());
    std::optional<std::optional<FilterMeta>>& slot = metas_[n];
    if (!slot) slot.emplace(registry_.meta(id_of(n)));
    return *slot;
}

const std::optional<FilterMeta>& Compiler::meta_of(std::string_view id) const {
    std::uint32_t n = index_of(id);
    if (n != kNone) return meta_of(n);
    stray_meta_ = registry_.meta(id);
    return stray_meta_;
}

std::span<const std::uint32_t> Compiler::in_edges(std::uint32_t n) const {
    return std::span<const std::uint32_t>(in_).subspan(in_start_[n], in_start_[n + 1] - in_start_[n]);
}

std::span<const std::uint32_t> Compiler::out_edges(std::uint32_t n) const {
    return std::span<const std::uint32_t>(out_).subspan(out_start_[n], out_start_[n + 1] - out_start_[n]);
}

Result<CompileResult> Compiler::compile(CacheStore* cache) && {
    VORN_TRY(std::vector<std::uint32_t> topo, order());
    if (topo.empty()) return CompileResult{ExecutionPlan::empty(), {}};

    scan_gradient_flow(topo);
    scan_schemas(topo);
    ExecutionPlan plan = plan_levels(topo);

    if (cache != nullptr && mode_ != CompileMode::NoCache) {
        VORN_CHECK(compute_cache_keys(topo, *cache));
        if (any_cached_) plan = apply_cache_to_plan(std::move(plan));
    }
    plan = resolve_distribution(std::move(plan));
    plan = collapse_differentiable(std::move(plan));
    plan = std::move(plan).simplify();
    return CompileResult{std::move(plan), std::move(diagnostics_)};
}

void Compiler::scan_gradient_flow(const std::vector<std::uint32_t>& order) {
    // Follows the topological order of the whole graph, not its edges: the
    // first non-differentiable node always warns, then only the first one
    // after each differentiable node.
    bool intact = true;
    for (std::uint32_t n : order) {
        std::string_view id = id_of(n);
        const std::optional<FilterMeta>& m = meta_of(n);
        if (!m) continue;
        if (intact && !m->differentiable) {
            diagnostics_.push_back({std::string(id), DiagnosticLevel::Warning, gradient_warning(id, m->kind)});
            intact = false;
        } else {
            intact = intact || m->differentiable;
        }
    }
}

void Compiler::scan_schemas(const std::vector<std::uint32_t>& order) {
    // Every predecessor comes earlier in the order, so its output schema was
    // read when the scan passed it: each node's metadata is asked once in
    // this scan, not again for every edge leaving it (a call that may enter
    // Python). The table is only allocated once some node declares an output.
    std::vector<std::optional<Schema>> outputs;
    for (std::uint32_t n : order) {
        const std::optional<FilterMeta>& m = meta_of(n);
        if (!m) continue;
        if (m->input_schema && !outputs.empty()) {
            for (std::uint32_t e : in_edges(n)) {
                const std::optional<Schema>& out = outputs[edge_source_[e]];
                if (out && !out->is_compatible_with(*m->input_schema)) {
                    diagnostics_.push_back({std::string(id_of(n)), DiagnosticLevel::Warning,
                                            schema_warning(graph_.edges[e].source, *out, id_of(n), *m->input_schema)});
                }
            }
        }
        if (m->output_schema) {
            if (outputs.empty()) outputs.resize(graph_.nodes.size());
            outputs[n] = std::move(m->output_schema);
        }
    }
}

ExecutionPlan Compiler::plan_levels(const std::vector<std::uint32_t>& order) {
    // Predecessors come before their successors in the order, so each level
    // is final when its node is reached.
    std::vector<std::size_t> level(graph_.nodes.size(), 0);
    std::size_t highest = 0;
    for (std::uint32_t n : order) {
        std::size_t l = 0;
        for (std::uint32_t e : in_edges(n)) l = std::max(l, level[edge_source_[e]] + 1);
        level[n] = l;
        highest = std::max(highest, l);
    }

    std::vector<std::vector<std::uint32_t>> buckets(highest + 1);
    for (std::uint32_t n : order) buckets[level[n]].push_back(n);

    std::vector<ExecutionPlan> steps;
    steps.reserve(buckets.size());
    for (const auto& bucket : buckets) {
        if (bucket.size() == 1) {
            steps.push_back(plan_for_index(bucket.front()));
        } else {
            std::vector<ExecutionPlan> branches;
            branches.reserve(bucket.size());
            for (std::uint32_t n : bucket) branches.push_back(plan_for_index(n));
            steps.push_back(ExecutionPlan::parallel(std::move(branches)));
        }
    }
    if (steps.size() == 1) return std::move(steps.front());
    return ExecutionPlan::sequence(std::move(steps));
}

ExecutionPlan Compiler::plan_for_node(std::string_view node_id) {
    std::uint32_t n = index_of(node_id);
    if (n == kNone) return ExecutionPlan::execute(std::string(node_id));
    return plan_for_index(n);
}

ExecutionPlan Compiler::plan_for_index(std::uint32_t n) {
    const Node& node = graph_.nodes[n];
    if (node.kind.is_filter()) return ExecutionPlan::execute(node.id);

    if (const auto* sub = std::get_if<NodeKind::Subgraph>(&node.kind.v)) {
        // A subgraph that fails to compile runs as a plain step; its own
        // diagnostics stay inside it.
        if (!sub->graph) return ExecutionPlan::execute(node.id);
        auto nested = Compiler(*sub->graph, registry_, mode_).compile(nullptr);
        if (!nested) return ExecutionPlan::execute(node.id);
        return std::move(nested->plan);
    }

    std::span<const std::uint32_t> out = out_edges(n);
    if (const auto* loop = std::get_if<NodeKind::Loop>(&node.kind.v)) {
        ExecutionPlan body = ExecutionPlan::empty();
        if (out.size() == 1) {
            body = plan_for_index(edge_target_[out.front()]);
        } else if (out.size() > 1) {
            std::vector<ExecutionPlan> branches;
            branches.reserve(out.size());
            for (std::uint32_t e : out) branches.push_back(plan_for_index(edge_target_[e]));
            body = ExecutionPlan::parallel(std::move(branches));
        }
        return ExecutionPlan::loop(node.id, std::move(body), loop->max_iterations);
    }

    // Branch: one arm per outgoing edge, named by its label or else its target.
    std::vector<std::pair<std::string, ExecutionPlan>> arms;
    arms.reserve(out.size());
    for (std::uint32_t e : out) {
        const Edge& edge = graph_.edges[e];
        arms.emplace_back(edge.label.value_or(edge.target), plan_for_index(edge_target_[e]));
    }
    return ExecutionPlan::branch(node.id, std::move(arms));
}

}  // namespace vorn
