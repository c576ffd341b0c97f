/*
 * Compiles a graph into a plan and keeps the result, with one slot for NoCache and one shared by
 * the other modes, so that a later call may skip the compile. A kept run is returned only while
 * its mode, the node and edge counts, the metadata of the nodes and the recorded cache answers
 * still match. Otherwise the compile runs behind ReadOnce and ProbeLog, which record what it
 * learned for the next comparison.
 */
#include "vorn/python/prepared_run.hpp"

#include <unordered_map>

#include "vorn/compiler/compiler.hpp"
#include "vorn/python/py_graph.hpp"

namespace vorn::python {

namespace {

// The graph's registry as the compile sees it: metadata from this call's
// reading (a node not read yet is read on its first question and noted).
class ReadOnce final : public FilterRegistry {
public:
    ReadOnce(const PyGraph& g, std::vector<std::optional<std::optional<FilterMeta>>>& read)
        : g_(g), read_(read) {
        // The keys are views into the graph's own ids, so the nodes must stay in place while this
        // object lives. If an id repeats, its first index is kept.
        for (std::size_t i = 0; i < g.graph.nodes.size(); ++i) index_.try_emplace(g.graph.nodes[i].id, i);
    }

    std::optional<FilterMeta> meta(std::string_view node_id) const override {
        auto it = index_.find(node_id);
        if (it == index_.end()) return g_.library.meta(node_id);
        auto& slot = read_[it->second];
        // The outer optional means "read", the inner one "has metadata". A node found to have none
        // is therefore not asked about again.
        if (!slot) slot.emplace(g_.library.meta(node_id));
        return *slot;
    }
    std::optional<Hash32> config_hash(std::string_view node_id) const override {
        return g_.library.config_hash(node_id);
    }

private:
    const PyGraph& g_;
    std::vector<std::optional<std::optional<FilterMeta>>>& read_;
    std::unordered_map<std::string_view, std::size_t> index_;
};

// The graph's cache, noting every question of presence and its answer.
class ProbeLog final : public CacheStore {
public:
    explicit ProbeLog(CacheStore& inner) : inner_(inner) {}

    Result<std::optional<Value>> get(const CacheKey& key) override { return inner_.get(key); }
    Status put(const CacheKey& key, const Value& value) override { return inner_.put(key, value); }
    Result<bool> exists(const CacheKey& key) override {
        Result<bool> held = inner_.exists(key);
        // This tests whether the lookup worked, not what it said: an absent key is recorded too,
        // with false.
        if (held) probes.emplace_back(key, *held);
        return held;
    }
    Status remove(const CacheKey& key) override { return inner_.remove(key); }
    std::optional<EntryMeta> metadata(const CacheKey& key) override { return inner_.metadata(key); }

    std::vector<std::pair<CacheKey, bool>> probes;

private:
    CacheStore& inner_;
};

std::vector<std::optional<FilterMeta>> read_all(const PyGraph& g) {
    std::vector<std::optional<FilterMeta>> metas;
    metas.reserve(g.graph.nodes.size());
    for (const Node& n : g.graph.nodes) metas.push_back(g.library.meta(n.id));
    return metas;
}

bool cache_answers_alike(const PreparedRun& p, CacheStore& cache) {
    for (const auto& [key, held] : p.probes) {
        Result<bool> now = cache.exists(key);
        // A lookup that fails now counts as a changed answer and leads to a new compile.
        if (!now || *now != held) return false;
    }
    return true;
}

// Sequences are searched to their full depth: Execute followed by a nested Sequence of Composite
// passes, while one step of another kind at any level makes the whole plan fail.
bool only_calls_in_order(const ExecutionPlan& plan) {
    if (plan.is<ExecutionPlan::Execute>() || plan.is<ExecutionPlan::Composite>()) return true;
    if (!plan.is<ExecutionPlan::Sequence>()) return false;
    for (const ExecutionPlan& step : plan.as<ExecutionPlan::Sequence>().steps)
        if (!only_calls_in_order(step)) return false;
    return true;
}

// Returned by reference, so that prepare_run can replace the kept run through it.
std::shared_ptr<const PreparedRun>& slot_of(PyGraph& g, CompileMode mode) {
    return mode == CompileMode::NoCache ? g.prepared_run : g.prepared_forward;
}

}  // namespace

Result<std::shared_ptr<const PreparedRun>> prepare_run(PyGraph& g, CompileMode mode) {
    std::shared_ptr<const PreparedRun>& kept = slot_of(g, mode);
    std::vector<std::optional<std::optional<FilterMeta>>> read(g.graph.nodes.size());
    if (kept && kept->mode == mode && kept->nodes == g.graph.nodes.size() && kept->edges == g.graph.edges.size()) {
        std::vector<std::optional<FilterMeta>> now = read_all(g);
        if (now == kept->metas && cache_answers_alike(*kept, *g.cache)) return kept;
        // The reading made for the comparison is handed on to the compile, which then need not
        // read the metadata a second time.
        for (std::size_t i = 0; i < now.size(); ++i) read[i].emplace(std::move(now[i]));
    }

    ReadOnce registry(g, read);
    ProbeLog cache(*g.cache);
    // A failed compile returns here and leaves the run kept earlier in its slot.
    VORN_TRY(CompileResult compiled, compiler::compile(g.graph, registry, mode, &cache));

    auto p = std::make_shared<PreparedRun>();
    p->mode = mode;
    p->nodes = g.graph.nodes.size();
    p->edges = g.graph.edges.size();
    auto kinds = std::make_shared<Context::KindMap>();
    p->metas.reserve(read.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        // A node the compile never asked about is read now, so that the next
        // call has a full reading to compare with.
        if (!read[i]) read[i].emplace(g.library.meta(g.graph.nodes[i].id));
        // A node without metadata still takes its place in metas, which stays in step with the
        // node order, but gets no kind.
        if (*read[i]) kinds->try_emplace(g.graph.nodes[i].id, (*read[i])->kind);
        p->metas.push_back(std::move(*read[i]));
    }
    p->probes = std::move(cache.probes);
    p->plan = std::move(compiled.plan);
    p->calls_in_order = only_calls_in_order(p->plan);
    p->info = GraphInfo::from_graph(g.graph);
    p->kinds = std::move(kinds);
    std::vector<std::string_view> roots = g.graph.roots();
    if (roots.size() == 1) p->single_root.emplace(roots.front());
    std::vector<std::string_view> leaves = g.graph.leaves();
    if (!leaves.empty()) p->first_leaf.emplace(leaves.front());
    // The slot changes only once the new run is complete. Callers that still hold the old one keep
    // it alive through their own pointer.
    kept = p;
    return std::shared_ptr<const PreparedRun>(std::move(p));
}

}  // namespace vorn::python
