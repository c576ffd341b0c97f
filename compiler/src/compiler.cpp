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
    nodes_.reserve(graph.nodes.size());
    for (const auto& n : graph.nodes) nodes_.emplace(n.id, &n);  // the first node with an id wins
    adjacency_.reserve(graph.nodes.size());
    for (const auto& e : graph.edges) {
        Adjacency& from = adjacency_[e.source];
        from.successors.push_back(e.target);
        from.outgoing.push_back(&e);
        adjacency_[e.target].predecessors.push_back(e.source);
    }
}

const Compiler::Adjacency* Compiler::adjacency(std::string_view id) const {
    auto it = adjacency_.find(id);
    return it == adjacency_.end() ? nullptr : &it->second;
}

const Node* Compiler::node(std::string_view id) const {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : it->second;
}

Result<CompileResult> Compiler::compile(CacheStore* cache) && {
    VORN_TRY(std::vector<std::string_view> order, validate_and_order());
    if (order.empty()) return CompileResult{ExecutionPlan::empty(), {}};

    scan_gradient_flow(order);
    scan_schemas(order);
    ExecutionPlan plan = plan_levels(order);

    if (cache != nullptr && mode_ != CompileMode::NoCache) {
        VORN_CHECK(compute_cache_keys(order, *cache));
        plan = apply_cache_to_plan(std::move(plan));
    }
    plan = resolve_distribution(std::move(plan));
    plan = collapse_differentiable(std::move(plan));
    plan = std::move(plan).simplify();
    return CompileResult{std::move(plan), std::move(diagnostics_)};
}

void Compiler::scan_gradient_flow(const std::vector<std::string_view>& order) {
    // Follows the topological order of the whole graph, not its edges: the
    // first non-differentiable node always warns, then only the first one
    // after each differentiable node.
    bool intact = true;
    for (std::string_view id : order) {
        std::optional<FilterMeta> m = registry_.meta(id);
        if (!m) continue;
        if (intact && !m->differentiable) {
            diagnostics_.push_back({std::string(id), DiagnosticLevel::Warning, gradient_warning(id, m->kind)});
            intact = false;
        } else {
            intact = intact || m->differentiable;
        }
    }
}

void Compiler::scan_schemas(const std::vector<std::string_view>& order) {
    for (std::string_view id : order) {
        std::optional<FilterMeta> m = registry_.meta(id);
        if (!m || !m->input_schema) continue;
        const Adjacency* adj = adjacency(id);
        if (adj == nullptr) continue;
        for (std::string_view pred : adj->predecessors) {
            std::optional<FilterMeta> pm = registry_.meta(pred);
            if (!pm || !pm->output_schema) continue;
            if (!pm->output_schema->is_compatible_with(*m->input_schema)) {
                diagnostics_.push_back({std::string(id), DiagnosticLevel::Warning,
                                        schema_warning(pred, *pm->output_schema, id, *m->input_schema)});
            }
        }
    }
}

ExecutionPlan Compiler::plan_levels(const std::vector<std::string_view>& order) {
    std::unordered_map<std::string_view, std::size_t> level;
    level.reserve(order.size());
    std::size_t highest = 0;
    for (std::string_view id : order) {
        std::size_t l = 0;
        if (const Adjacency* adj = adjacency(id)) {
            for (std::string_view pred : adj->predecessors) {
                auto it = level.find(pred);
                if (it != level.end()) l = std::max(l, it->second + 1);
            }
        }
        level[id] = l;
        highest = std::max(highest, l);
    }

    std::vector<std::vector<std::string_view>> buckets(highest + 1);
    for (std::string_view id : order) buckets[level[id]].push_back(id);

    std::vector<ExecutionPlan> steps;
    steps.reserve(buckets.size());
    for (const auto& bucket : buckets) {
        if (bucket.size() == 1) {
            steps.push_back(plan_for_node(bucket.front()));
        } else {
            std::vector<ExecutionPlan> branches;
            branches.reserve(bucket.size());
            for (std::string_view id : bucket) branches.push_back(plan_for_node(id));
            steps.push_back(ExecutionPlan::parallel(std::move(branches)));
        }
    }
    if (steps.size() == 1) return std::move(steps.front());
    return ExecutionPlan::sequence(std::move(steps));
}

ExecutionPlan Compiler::plan_for_node(std::string_view node_id) {
    const Node* n = node(node_id);
    if (n == nullptr || n->kind.is_filter()) return ExecutionPlan::execute(std::string(node_id));

    if (const auto* sub = std::get_if<NodeKind::Subgraph>(&n->kind.v)) {
        // A subgraph that fails to compile runs as a plain step; its own
        // diagnostics stay inside it.
        if (!sub->graph) return ExecutionPlan::execute(std::string(node_id));
        auto nested = Compiler(*sub->graph, registry_, mode_).compile(nullptr);
        if (!nested) return ExecutionPlan::execute(std::string(node_id));
        return std::move(nested->plan);
    }

    const Adjacency* adj = adjacency(node_id);
    if (const auto* loop = std::get_if<NodeKind::Loop>(&n->kind.v)) {
        ExecutionPlan body = ExecutionPlan::empty();
        if (adj != nullptr && adj->successors.size() == 1) {
            body = plan_for_node(adj->successors.front());
        } else if (adj != nullptr && adj->successors.size() > 1) {
            std::vector<ExecutionPlan> branches;
            for (std::string_view s : adj->successors) branches.push_back(plan_for_node(s));
            body = ExecutionPlan::parallel(std::move(branches));
        }
        return ExecutionPlan::loop(std::string(node_id), std::move(body), loop->max_iterations);
    }

    // Branch: one arm per outgoing edge, named by its label or else its target.
    std::vector<std::pair<std::string, ExecutionPlan>> arms;
    if (adj != nullptr) {
        for (const Edge* e : adj->outgoing) arms.emplace_back(e->label.value_or(e->target), plan_for_node(e->target));
    }
    return ExecutionPlan::branch(std::string(node_id), std::move(arms));
}

}  // namespace vorn
