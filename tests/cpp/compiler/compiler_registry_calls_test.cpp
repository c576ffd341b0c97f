// How often, and in which order, a compile asks the filter registry. From
// Python every question enters the interpreter, so extra calls are a cost
// users pay on every forward: a node's metadata is asked once per compile,
// when the first pass needs it, and every later pass works from that answer.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "compiler/fakes.hpp"
#include "compiler/plan_shape.hpp"
#include "vorn/compiler/compiler.hpp"

namespace vorn {
namespace {

using testing::FakeCache;
using testing::FakeRegistry;
using testing::make_graph;
using testing::shape;

// Logs every question, in order, as "m id" (meta) or "h id" (hash).
class RecordingRegistry : public FakeRegistry {
public:
    mutable std::vector<std::string> calls;

    std::optional<FilterMeta> meta(std::string_view id) const override {
        calls.push_back("m " + std::string(id));
        return FakeRegistry::meta(id);
    }
    std::optional<Hash32> config_hash(std::string_view id) const override {
        calls.push_back("h " + std::string(id));
        return FakeRegistry::config_hash(id);
    }

    std::string log() const {
        std::string s;
        for (const auto& c : calls) s += (s.empty() ? "" : ", ") + c;
        return s;
    }

    // "a 5m 1h, b 4m 0h": calls per node, nodes in id order.
    std::string per_node() const {
        std::map<std::string, std::pair<int, int>> n;
        for (const auto& c : calls) (c[0] == 'm' ? n[c.substr(2)].first : n[c.substr(2)].second)++;
        std::string s;
        for (const auto& [id, k] : n) {
            s += (s.empty() ? "" : ", ") + id + " " + std::to_string(k.first) + "m " + std::to_string(k.second) + "h";
        }
        return s;
    }
};

Schema schema(DataType t, std::optional<std::vector<Dimension>> dims) { return Schema{std::move(dims), t}; }

TEST(CompilerRegistryCallsTest, MetadataIsAskedOncePerNodeByTheFirstPass) {
    RecordingRegistry reg;
    reg.add("a").add("b", true).add("c");
    FakeCache cache;
    auto r = compiler::compile(make_graph({"a", "b", "c"}, {"a>b", "b>c"}), reg, CompileMode::Inference, &cache);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(shape(r->plan), "Sequence[Execute a, Execute b, Execute c]");
    EXPECT_EQ(reg.log(),
              "m a, m b, m c, "  // gradient-flow scan; the later scans reuse its answers
              "h a, h b, h c");  // cache keys
}

TEST(CompilerRegistryCallsTest, CallsPerNodeByModeCacheAndShape) {
    struct Case {
        const char* name;
        Graph graph;
        CompileMode mode;
        bool with_cache;
        std::function<void(RecordingRegistry&)> tweak;
        std::string expected;
    };
    Graph chain = make_graph({"a", "b", "c"}, {"a>b", "b>c"});
    Graph diamond = make_graph({"a", "b", "c", "d"}, {"a>b", "a>c", "b>d", "c>d"});
    auto none = [](RecordingRegistry&) {};
    std::vector<Case> cases = {
        {"inference with a cache", chain, CompileMode::Inference, true, none, "a 1m 1h, b 1m 1h, c 1m 1h"},
        {"differentiable with a cache", chain, CompileMode::Differentiable, true, none, "a 1m 1h, b 1m 1h, c 1m 1h"},
        {"no_cache with a cache", chain, CompileMode::NoCache, true, none, "a 1m 0h, b 1m 0h, c 1m 0h"},
        {"inference without a cache", chain, CompileMode::Inference, false, none, "a 1m 0h, b 1m 0h, c 1m 0h"},
        {"one node", make_graph({"a"}, {}), CompileMode::Inference, true, none, "a 1m 1h"},
        {"diamond", diamond, CompileMode::Inference, true, none, "a 1m 1h, b 1m 1h, c 1m 1h, d 1m 1h"},
        {"node without a hash", chain, CompileMode::Inference, true, [](RecordingRegistry& r) { r.hashes.erase("b"); },
         "a 1m 1h, b 1m 1h, c 1m 1h"},
        // An absent answer is remembered like any other.
        {"node without metadata", chain, CompileMode::Inference, true,
         [](RecordingRegistry& r) { r.metas.erase("b"); }, "a 1m 1h, b 1m 1h, c 1m 1h"},
    };
    for (auto& c : cases) {
        RecordingRegistry reg;
        reg.add("a").add("b").add("c").add("d");
        c.tweak(reg);
        FakeCache cache;
        auto r = compiler::compile(c.graph, reg, c.mode, c.with_cache ? &cache : nullptr);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(reg.per_node(), c.expected) << c.name;
    }
}

TEST(CompilerRegistryCallsTest, SchemaScanAsksAProducerOnceWhateverItsFanOut) {
    RecordingRegistry reg;
    reg.add("a", true).add("b", true).add("c", true).add("d", true);
    reg.metas["a"].output_schema = schema(DataType::F64, std::vector{Dimension::fixed(3)});
    for (const char* id : {"b", "c", "d"}) {
        reg.metas[id].input_schema = schema(DataType::F64, std::vector{Dimension::fixed(4)});
    }
    reg.metas["c"].input_schema = schema(DataType::F32, std::nullopt);

    auto r = compiler::compile(make_graph({"a", "b", "c", "d"}, {"a>b", "a>c", "a>b", "a>d"}), reg,
                               CompileMode::NoCache);
    ASSERT_TRUE(r);
    std::vector<std::string> got;
    for (const auto& d : r->diagnostics) got.push_back(d.node_id + ": " + d.message);
    EXPECT_EQ(got, (std::vector<std::string>{
                       "b: schema mismatch: `a` outputs f64[3] but `b` expects f64[4]",
                       "b: schema mismatch: `a` outputs f64[3] but `b` expects f64[4]",
                       "c: schema mismatch: `a` outputs f64[3] but `c` expects f32",
                       "d: schema mismatch: `a` outputs f64[3] but `d` expects f64[4]",
                   }));
    EXPECT_EQ(reg.per_node(), "a 1m 0h, b 1m 0h, c 1m 0h, d 1m 0h");
}

// A group goes remote only when every member names a target; each member is
// asked all the same, also after one that names none.
TEST(CompilerRegistryCallsTest, RemoteWrappingAsksEveryMemberOfAGroup) {
    struct Case {
        const char* name;
        std::vector<const char*> with_target;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"first without a target", {"q", "r"}, "Composite[p, q, r]"},
        {"middle without a target", {"p", "r"}, "Composite[p, q, r]"},
        {"every member", {"p", "q", "r"}, "Remote(p, Tag(\"t_p\"), Composite[p, q, r])"},
    };
    for (const auto& c : cases) {
        RecordingRegistry reg;
        reg.add("p").add("q").add("r");
        for (const char* id : c.with_target) reg.metas[id].target = RemoteTarget::tag(std::string("t_") + id);
        Graph g;
        Compiler compiler(g, reg, CompileMode::NoCache);
        EXPECT_EQ(shape(compiler.resolve_distribution(ExecutionPlan::composite({"p", "q", "r"}))), c.expected)
            << c.name;
        EXPECT_EQ(reg.log(), "m p, m q, m r") << c.name;
    }
}

// Random acyclic graphs with repeated edges, nodes without metadata and
// schemas that may or may not fit: the warnings are those of the plain
// reading (each consumer in topological order, its entering edges in edge
// order, the producer's declared output), and no node is asked more than
// once in the whole compile.
TEST(CompilerRegistryCallsTest, SchemaWarningsMatchThePlainReadingOnRandomGraphs) {
    std::mt19937 rng(11);
    const std::vector<std::optional<Schema>> schemas = {
        std::nullopt,
        schema(DataType::F64, std::nullopt),
        schema(DataType::F64, std::vector{Dimension::fixed(3)}),
        schema(DataType::F64, std::vector{Dimension::fixed(4)}),
        schema(DataType::F32, std::vector{Dimension::named("batch")}),
    };
    for (int round = 0; round < 500; ++round) {
        const int n = static_cast<int>(rng() % 9);
        Graph g;
        RecordingRegistry reg;
        for (int i = 0; i < n; ++i) {
            std::string id = "n" + std::to_string(i);
            g.add_node(Node::filter_with_id(id, "f"));
            if (rng() % 8 == 0) continue;  // no metadata
            reg.add(id, true);             // differentiable: no gradient warnings
            reg.metas[id].input_schema = schemas[rng() % schemas.size()];
            reg.metas[id].output_schema = schemas[rng() % schemas.size()];
        }
        for (int k = 0, m = n == 0 ? 0 : static_cast<int>(rng() % (2 * n + 1)); k < m; ++k) {
            int s = static_cast<int>(rng() % n), t = static_cast<int>(rng() % n);
            if (s >= t) continue;
            g.add_edge(Edge{"e", "n" + std::to_string(s), "n" + std::to_string(t), std::nullopt, false});
        }

        auto order = g.topological_sort();
        ASSERT_TRUE(order) << "round " << round;
        std::vector<std::string> expected;
        for (std::string_view node : *order) {
            auto m = reg.FakeRegistry::meta(node);
            if (!m || !m->input_schema) continue;
            for (const Edge& e : g.edges) {
                if (e.target != node) continue;
                auto pm = reg.FakeRegistry::meta(e.source);
                if (!pm || !pm->output_schema || pm->output_schema->is_compatible_with(*m->input_schema)) continue;
                expected.push_back(std::string(node) + ": schema mismatch: `" + e.source + "` outputs " +
                                   pm->output_schema->display() + " but `" + std::string(node) + "` expects " +
                                   m->input_schema->display());
            }
        }

        auto r = compiler::compile(g, reg, CompileMode::NoCache);
        ASSERT_TRUE(r) << "round " << round;
        std::vector<std::string> got;
        for (const auto& d : r->diagnostics) got.push_back(d.node_id + ": " + d.message);
        EXPECT_EQ(got, expected) << "round " << round;

        std::map<std::string, int> asked;
        for (const auto& c : reg.calls) ++asked[c];
        for (const auto& [call, times] : asked) EXPECT_LE(times, 1) << call << ", round " << round;
    }
}

}  // namespace
}  // namespace vorn
