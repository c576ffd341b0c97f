// The passes that rewrite the first plan: cached steps, remote steps and
// composite groups of differentiable nodes.
#include <string>

#include "vorn/compiler/compiler.hpp"

namespace vorn {

Status Compiler::compute_cache_keys(const std::vector<std::uint32_t>& order, CacheStore& cache) {
    // A node's key covers its configuration and, through its predecessors'
    // keys, that of every keyed ancestor; the data flowing through the graph
    // is not part of it.
    keys_.assign(graph_.nodes.size(), std::nullopt);
    cached_.assign(graph_.nodes.size(), false);
    std::vector<std::string_view> parts;
    for (std::uint32_t n : order) {
        std::optional<Hash32> hash = registry_.config_hash(id_of(n));
        if (!hash) continue;
        const std::optional<FilterMeta>& m = meta_of(n);
        bool candidate = mode_ == CompileMode::Inference && m && m->cacheable;

        parts.clear();
        parts.push_back(as_bytes_view(*hash));
        for (std::uint32_t e : in_edges(n)) {
            const std::optional<CacheKey>& pred = keys_[edge_source_[e]];
            if (pred) parts.push_back(as_bytes_view(pred->bytes()));
        }
        const CacheKey& key = keys_[n].emplace(CacheKey::from_parts(std::span<const std::string_view>(parts)));

        if (candidate) {
            VORN_TRY(bool held, cache.exists(key));
            cached_[n] = held;
            any_cached_ = any_cached_ || held;
        }
    }
    return {};
}

ExecutionPlan Compiler::apply_cache_to_plan(ExecutionPlan plan) const {
    if (auto* s = std::get_if<ExecutionPlan::Sequence>(&plan.v)) {
        for (auto& c : s->steps) c = apply_cache_to_plan(std::move(c));
        return plan;
    }
    if (auto* p = std::get_if<ExecutionPlan::Parallel>(&plan.v)) {
        for (auto& c : p->branches) c = apply_cache_to_plan(std::move(c));
        return plan;
    }
    if (const auto* e = std::get_if<ExecutionPlan::Execute>(&plan.v)) {
        std::uint32_t n = index_of(e->node_id);
        if (n != kNone && n < cached_.size() && cached_[n] && keys_[n]) {
            return ExecutionPlan::cached(e->node_id, *keys_[n]);
        }
    }
    // Loop bodies and branch arms are not entered.
    return plan;
}

ExecutionPlan Compiler::resolve_distribution(ExecutionPlan plan) const {
    if (auto* s = std::get_if<ExecutionPlan::Sequence>(&plan.v)) {
        for (auto& c : s->steps) c = resolve_distribution(std::move(c));
        return plan;
    }
    if (auto* p = std::get_if<ExecutionPlan::Parallel>(&plan.v)) {
        for (auto& c : p->branches) c = resolve_distribution(std::move(c));
        return plan;
    }
    if (const auto* e = std::get_if<ExecutionPlan::Execute>(&plan.v)) {
        const std::optional<FilterMeta>& m = meta_of(e->node_id);
        if (m && m->target) {
            std::string id = e->node_id;
            return ExecutionPlan::remote(std::move(id), *m->target, std::move(plan));
        }
        return plan;
    }
    if (const auto* g = std::get_if<ExecutionPlan::Composite>(&plan.v)) {
        // The whole group goes to the first node's target, and only when
        // every member names one; the other targets are not compared. Every
        // member is asked, also after one without a target, as for any node
        // this pass looks at.
        if (g->node_ids.empty()) return plan;
        std::optional<RemoteTarget> first;
        bool every_member = true;
        for (const auto& id : g->node_ids) {
            const std::optional<FilterMeta>& m = meta_of(id);
            if (!m || !m->target) {
                every_member = false;
            } else if (!first && every_member) {
                first = m->target;
            }
        }
        if (!every_member) return plan;
        std::string id = g->node_ids.front();
        return ExecutionPlan::remote(std::move(id), std::move(*first), std::move(plan));
    }
    return plan;
}

void Compiler::flush_diff_group(std::vector<std::string>& pending, std::vector<ExecutionPlan>& out) const {
    if (pending.size() == 1) {
        out.push_back(ExecutionPlan::execute(std::move(pending.front())));
    } else if (pending.size() > 1) {
        out.push_back(ExecutionPlan::composite(std::move(pending)));
    }
    pending.clear();
}

ExecutionPlan Compiler::collapse_differentiable(ExecutionPlan plan) const {
    if (auto* s = std::get_if<ExecutionPlan::Sequence>(&plan.v)) {
        // Only neighbouring steps of one sequence are grouped; anything that
        // is not a differentiable Execute cuts the run.
        std::vector<std::string> pending;
        std::vector<ExecutionPlan> out;
        out.reserve(s->steps.size());
        for (auto& step : s->steps) {
            if (auto* e = std::get_if<ExecutionPlan::Execute>(&step.v)) {
                const std::optional<FilterMeta>& m = meta_of(e->node_id);
                if (m && m->differentiable) {
                    pending.push_back(std::move(e->node_id));  // the step itself is dropped
                    continue;
                }
            }
            flush_diff_group(pending, out);
            out.push_back(collapse_differentiable(std::move(step)));
        }
        flush_diff_group(pending, out);
        if (out.size() == 1) return std::move(out.front());
        return ExecutionPlan::sequence(std::move(out));
    }
    if (auto* p = std::get_if<ExecutionPlan::Parallel>(&plan.v)) {
        for (auto& c : p->branches) c = collapse_differentiable(std::move(c));
        return plan;
    }
    if (auto* r = std::get_if<ExecutionPlan::Remote>(&plan.v)) {
        *r->plan = collapse_differentiable(std::move(*r->plan));
        return plan;
    }
    return plan;
}

namespace compiler {

Result<CompileResult> compile(const Graph& graph, const FilterRegistry& registry, CompileMode mode,
                              CacheStore* cache) {
    return Compiler(graph, registry, mode).compile(cache);
}

}  // namespace compiler

}  // namespace vorn
