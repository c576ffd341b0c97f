// Compile cost per node for a chain and for a wide layered DAG at 1k, 10k,
// 100k and 300k nodes (the per-node time should stay flat if compile is
// linear), and plan JSON / MessagePack encode and decode throughput for the
// compiled plans of the 10k-node graphs. bench/plan_codec_peers.py runs the
// codec half next to Python's json, orjson and the msgpack package on the
// same plan structures and prints the ratios.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "vorn/compiler/compiler.hpp"
#include "vorn/compiler/plan_wire.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/msgpack_reader.hpp"

namespace {

using namespace vorn;

// Answers from tables indexed by the number in the node id ("n42"), so that
// the figures are the compiler's own and not those of a registry's lookups.
class TableRegistry : public FilterRegistry {
public:
    std::vector<FilterMeta> metas;
    std::vector<Hash32> hashes;

    std::optional<FilterMeta> meta(std::string_view id) const override {
        std::size_t i = number(id);
        if (i >= metas.size()) return std::nullopt;
        return metas[i];
    }
    std::optional<Hash32> config_hash(std::string_view id) const override {
        std::size_t i = number(id);
        if (i >= hashes.size()) return std::nullopt;
        return hashes[i];
    }

private:
    static std::size_t number(std::string_view id) {
        std::size_t i = SIZE_MAX;
        if (id.size() > 1) std::from_chars(id.data() + 1, id.data() + id.size(), i);
        return i;
    }
};

class MissCache : public CacheStore {
public:
    Result<std::optional<Value>> get(const CacheKey&) override { return std::optional<Value>{}; }
    Status put(const CacheKey&, const Value&) override { return {}; }
    Result<bool> exists(const CacheKey&) override { return false; }
    Status remove(const CacheKey&) override { return {}; }
    std::optional<EntryMeta> metadata(const CacheKey&) override { return std::nullopt; }
};

std::string node_name(std::size_t i) {
    std::string id = "n";
    id += std::to_string(i);
    return id;
}

void add_node(Graph& g, TableRegistry& reg, std::size_t i) {
    std::string id = node_name(i);
    g.add_node(Node::filter_with_id(id, "f"));
    FilterMeta m;
    m.name = id;
    m.differentiable = i % 3 != 0;  // runs of two differentiable nodes get grouped
    reg.metas.push_back(m);
    reg.hashes.push_back(CacheKey::hash_data(id).bytes());
}

void add_edge(Graph& g, std::size_t from, std::size_t to) {
    g.add_edge(Edge{"e_" + std::to_string(g.edges.size()), node_name(from), node_name(to), std::nullopt, false});
}

struct Fixture {
    Graph graph;
    TableRegistry registry;
};

Fixture chain(std::size_t n) {
    Fixture f;
    for (std::size_t i = 0; i < n; ++i) {
        add_node(f.graph, f.registry, i);
        if (i > 0) add_edge(f.graph, i - 1, i);
    }
    return f;
}

// Layers of 100 nodes; each node reads from three nodes of the layer before.
Fixture layered(std::size_t n) {
    constexpr std::size_t kWidth = 100;
    Fixture f;
    for (std::size_t i = 0; i < n; ++i) {
        add_node(f.graph, f.registry, i);
        if (i >= kWidth) {
            std::size_t base = (i / kWidth - 1) * kWidth;
            for (std::size_t k = 0; k < 3; ++k) add_edge(f.graph, base + (i * 7 + k * 31) % kWidth, i);
        }
    }
    return f;
}

void report_per_node(benchmark::State& state, const Fixture& f) {
    state.counters["nodes"] = static_cast<double>(f.graph.nodes.size());
    state.counters["edges"] = static_cast<double>(f.graph.edges.size());
    state.counters["per_node"] = benchmark::Counter(static_cast<double>(f.graph.nodes.size()),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void BM_CompileChain(benchmark::State& state) {
    Fixture f = chain(static_cast<std::size_t>(state.range(0)));
    MissCache cache;
    for (auto _ : state) {
        auto r = compiler::compile(f.graph, f.registry, CompileMode::Inference, &cache);
        benchmark::DoNotOptimize(r);
    }
    report_per_node(state, f);
}
BENCHMARK(BM_CompileChain)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(300000)->Unit(benchmark::kMillisecond);

void BM_CompileLayered(benchmark::State& state) {
    Fixture f = layered(static_cast<std::size_t>(state.range(0)));
    MissCache cache;
    for (auto _ : state) {
        auto r = compiler::compile(f.graph, f.registry, CompileMode::Inference, &cache);
        benchmark::DoNotOptimize(r);
    }
    report_per_node(state, f);
}
BENCHMARK(BM_CompileLayered)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(300000)->Unit(benchmark::kMillisecond);

// ---- plan wire forms, on the compiled plans of 10k-node graphs ----

ExecutionPlan compiled(bool wide) {
    Fixture f = wide ? layered(10000) : chain(10000);
    return compiler::compile(f.graph, f.registry, CompileMode::NoCache).value().plan;
}

// The document size, so that a peer can check it measures the same plan.
void report_document(benchmark::State& state, std::size_t bytes) {
    state.counters["doc_bytes"] = static_cast<double>(bytes);
    state.counters["nodes_per_s"] = benchmark::Counter(10000.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PlanJsonEncode(benchmark::State& state) {
    ExecutionPlan plan = compiled(state.range(0) != 0);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = plan_to_json(plan);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    report_document(state, plan_to_json(plan).size());
}
BENCHMARK(BM_PlanJsonEncode)->ArgName("wide")->Arg(0)->Arg(1);

void BM_PlanJsonDecode(benchmark::State& state) {
    std::string text = plan_to_json(compiled(state.range(0) != 0));
    for (auto _ : state) {
        auto plan = plan_from_json(text);
        if (!plan) state.SkipWithError(plan.error().message().c_str());
        benchmark::DoNotOptimize(plan);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    report_document(state, text.size());
}
BENCHMARK(BM_PlanJsonDecode)->ArgName("wide")->Arg(0)->Arg(1);

void BM_PlanMsgPackEncode(benchmark::State& state) {
    ExecutionPlan plan = compiled(state.range(0) != 0);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto out = plan_to_msgpack(plan);
        bytes += out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    report_document(state, plan_to_msgpack(plan).size());
}
BENCHMARK(BM_PlanMsgPackEncode)->ArgName("wide")->Arg(0)->Arg(1);

void BM_PlanMsgPackDecode(benchmark::State& state) {
    auto bytes = plan_to_msgpack(compiled(state.range(0) != 0));
    for (auto _ : state) {
        auto plan = plan_from_msgpack(bytes);
        if (!plan) state.SkipWithError(plan.error().message().c_str());
        benchmark::DoNotOptimize(plan);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    report_document(state, bytes.size());
}
BENCHMARK(BM_PlanMsgPackDecode)->ArgName("wide")->Arg(0)->Arg(1);

// The parse into a tree alone, the first half of each decode above: what is
// left of the decode time is the plan read from the tree.
void BM_PlanJsonTree(benchmark::State& state) {
    std::string text = plan_to_json(compiled(state.range(0) != 0));
    for (auto _ : state) {
        auto tree = wire::parse_content(text);
        benchmark::DoNotOptimize(tree);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlanJsonTree)->ArgName("wide")->Arg(0)->Arg(1);

void BM_PlanMsgPackTree(benchmark::State& state) {
    auto bytes = plan_to_msgpack(compiled(state.range(0) != 0));
    for (auto _ : state) {
        auto tree = wire::parse_msgpack(bytes);
        benchmark::DoNotOptimize(tree);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PlanMsgPackTree)->ArgName("wide")->Arg(0)->Arg(1);

}  // namespace
