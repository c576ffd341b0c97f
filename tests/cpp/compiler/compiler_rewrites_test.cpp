/*
 * Checks how a compile rewrites its plan: grouping differentiable runs, replacing steps by cached
 * ones and wrapping steps for remote targets. FakeRegistry supplies metadata and hashes, FakeCache
 * holds chosen keys and logs those it is asked for, and shape() turns the plan into text to
 * compare. Most tests run the whole compile; those that build a Compiler on an empty graph call a
 * single rewrite on a plan made by hand, so no other rewrite can hide its effect.
 */
#include <gtest/gtest.h>

#include "compiler/fakes.hpp"
#include "compiler/plan_shape.hpp"
#include "vorn/compiler/compiler.hpp"

namespace vorn {
namespace {

using testing::FakeCache;
using testing::FakeRegistry;
using testing::make_graph;
using testing::shape;

// Links each id to the one before it, so {"a", "b", "c"} gives the edges a>b and b>c, and a single
// id gives no edge. An empty prev marks the first node, so ids must not be empty.
Graph chain(std::initializer_list<std::string_view> ids) {
    Graph g;
    std::string prev;
    for (auto id : ids) {
        g.add_node(Node::filter_with_id(id, "f"));
        if (!prev.empty()) g.add_edge(Edge{"e", prev, std::string(id), std::nullopt, false});
        prev = id;
    }
    return g;
}

// Rebuilds the expected key independently of the compiler: the node's own hash first, then the
// predecessors' keys in the order given. The id must have a hash in the registry, as the lookup is
// dereferenced unchecked. The parts are views into reg and preds, which both outlive the call.
CacheKey key_of(const FakeRegistry& reg, std::string_view id, std::initializer_list<CacheKey> preds) {
    std::vector<std::string_view> parts = {as_bytes_view(reg.hashes.find(id)->second)};
    for (const auto& k : preds) parts.push_back(as_bytes_view(k.bytes()));
    return CacheKey::from_parts(std::span<const std::string_view>(parts));
}

TEST(CompilerRewritesTest, DifferentiableRunsBecomeComposites) {
    struct Case {
        const char* name;
        Graph graph;
        std::vector<std::string> differentiable;
        const char* expected;
    };
    // A group needs at least two differentiable steps next to each other. In "interrupted" b
    // separates a from c, so neither has a partner. In the diamond all nodes qualify, but the
    // Parallel step stands between a and d and its branches are separate.
    std::vector<Case> cases = {
        {"whole chain", chain({"a", "b", "c"}), {"a", "b", "c"}, "Composite[a, b, c]"},
        {"interrupted", chain({"a", "b", "c", "d"}), {"a", "c"},
         "Sequence[Execute a, Execute b, Execute c, Execute d]"},
        {"tail", chain({"a", "b", "c", "d"}), {"c", "d"}, "Sequence[Execute a, Execute b, Composite[c, d]]"},
        {"diamond keeps its parallel", make_graph({"a", "b", "c", "d"}, {"a>b", "a>c", "b>d", "c>d"}),
         {"a", "b", "c", "d"}, "Sequence[Execute a, Parallel[Execute b, Execute c], Execute d]"},
        {"one node is never grouped", chain({"a"}), {"a"}, "Execute a"},
    };
    for (const auto& c : cases) {
        FakeRegistry reg;
        for (const auto& n : c.graph.nodes) reg.add(n.id, false);
        for (const auto& id : c.differentiable) reg.metas[id].differentiable = true;
        auto r = compiler::compile(c.graph, reg, CompileMode::NoCache);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(shape(r->plan), c.expected) << c.name;
    }
}

TEST(CompilerRewritesTest, StepKeysChainConfigurationHashesInEdgeOrder) {
    // b has edges from p and then from q; asking the cache reveals each key.
    Graph g = make_graph({"p", "q", "b"}, {"p>b", "q>b"});
    FakeRegistry reg;
    reg.add("p").add("q").add("b");
    // The cache holds nothing, so each lookup misses and the log shows the keys in the order the
    // steps were asked.
    FakeCache cache;
    ASSERT_TRUE(compiler::compile(g, reg, CompileMode::Inference, &cache));
    CacheKey kp = key_of(reg, "p", {});
    CacheKey kq = key_of(reg, "q", {});
    // Order q, p, b: the greater independent root comes first.
    EXPECT_EQ(cache.asked, (std::vector<CacheKey>{kq, kp, key_of(reg, "b", {kp, kq})}));

    // Without a hash p gets no key and is left out of b's parts.
    reg.hashes.erase("p");
    // Cleared so that the comparison sees the second compile alone.
    cache.asked.clear();
    ASSERT_TRUE(compiler::compile(g, reg, CompileMode::Inference, &cache));
    EXPECT_EQ(cache.asked, (std::vector<CacheKey>{kq, key_of(reg, "b", {kq})}));
}

TEST(CompilerRewritesTest, CachedStepsOnlyInInferenceForCacheableNodes) {
    struct Case {
        const char* name;
        CompileMode mode;
        bool cacheable;
        bool with_cache;
        const char* expected;
    };
    std::vector<Case> cases = {
        {"inference", CompileMode::Inference, true, true, "Sequence[Execute a, Cached b, Execute c]"},
        {"not cacheable", CompileMode::Inference, false, true, "Sequence[Execute a, Execute b, Execute c]"},
        {"differentiable", CompileMode::Differentiable, true, true, "Sequence[Execute a, Execute b, Execute c]"},
        {"no cache mode", CompileMode::NoCache, true, true, "Sequence[Execute a, Execute b, Execute c]"},
        {"without a cache", CompileMode::Inference, true, false, "Sequence[Execute a, Execute b, Execute c]"},
    };
    for (const auto& c : cases) {
        FakeRegistry reg;
        reg.add("a").add("b", false, c.cacheable).add("c");
        FakeCache cache;
        CacheKey ka = key_of(reg, "a", {});
        CacheKey kb = key_of(reg, "b", {ka});
        // Only b's key is held. It contains a's key, so a hit also shows that a's key was chained
        // in although a itself is not cached.
        cache.hold(kb);
        auto r = compiler::compile(chain({"a", "b", "c"}), reg, c.mode, c.with_cache ? &cache : nullptr);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(shape(r->plan), c.expected) << c.name;
        // Outside inference the cache is not merely ignored on a hit; it is not asked at all.
        if (c.mode != CompileMode::Inference) {
            EXPECT_TRUE(cache.asked.empty()) << c.name;
        }
        // Holds only for the first case, where b is step 1 of the sequence. The step must carry
        // the very key that was found.
        if (r->plan.cached_count() == 1) {
            EXPECT_EQ(r->plan.as<ExecutionPlan::Sequence>().steps[1].as<ExecutionPlan::Cached>().key, kb);
        }
    }
}

TEST(CompilerRewritesTest, CachedStepCutsADifferentiableRun) {
    FakeRegistry reg;
    reg.add("a", true).add("b", true).add("c", true);
    FakeCache cache;
    // All three nodes are differentiable and would form one composite. The hit on b leaves a and c
    // as runs of one, which stay plain steps.
    cache.hold(key_of(reg, "b", {key_of(reg, "a", {})}));
    auto r = compiler::compile(chain({"a", "b", "c"}), reg, CompileMode::Inference, &cache);
    ASSERT_TRUE(r);
    EXPECT_EQ(shape(r->plan), "Sequence[Execute a, Cached b, Execute c]");
}

TEST(CompilerRewritesTest, CacheFailureEndsTheCompile) {
    FakeRegistry reg;
    reg.add("a", false);  // draws a warning that must not survive
    FakeCache cache;
    // A failing lookup must not pass for a miss: the compile ends with the store's own error, kind
    // and text unchanged.
    cache.fail_exists = VornError::cache("store unreachable");
    auto r = compiler::compile(chain({"a"}), reg, CompileMode::Inference, &cache);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VornError::Kind::Cache);
    EXPECT_EQ(r.error().text(), "store unreachable");
}

TEST(CompilerRewritesTest, RemoteTargetWrapsTheStepAndKeepsItOutOfGroups) {
    FakeRegistry reg;
    reg.add("a", true).add("b", true);
    // Without the target, a and b would be grouped as Composite[a, b]. The wrapped step no longer
    // counts towards a run, which leaves b alone.
    reg.metas["a"].target = RemoteTarget::tag("gpu");
    auto r = compiler::compile(chain({"a", "b"}), reg, CompileMode::NoCache);
    ASSERT_TRUE(r);
    EXPECT_EQ(shape(r->plan), "Sequence[Remote(a, Tag(\"gpu\"), Execute a), Execute b]");
}

TEST(CompilerRewritesTest, CompositeGoesRemoteOnlyWhenEveryMemberHasATarget) {
    FakeRegistry reg;
    reg.add("p").add("q");
    reg.metas["p"].target = RemoteTarget::worker_id("w1");
    Graph g;
    Compiler c(g, reg, CompileMode::NoCache);
    EXPECT_EQ(shape(c.resolve_distribution(ExecutionPlan::composite({"p", "q"}))), "Composite[p, q]");
    // The members now name different targets. That does not prevent wrapping: the first member, p,
    // gives both the name and the target.
    reg.metas["q"].target = RemoteTarget::tag("other");
    EXPECT_EQ(shape(c.resolve_distribution(ExecutionPlan::composite({"p", "q"}))),
              "Remote(p, WorkerId(\"w1\"), Composite[p, q])");
    // With no members there is no first target to take, so the empty composite stays as it is.
    EXPECT_EQ(shape(c.resolve_distribution(ExecutionPlan::composite({}))), "Composite[]");
}

TEST(CompilerRewritesTest, GroupingRewritesRemotePlansButNotLoopBodies) {
    FakeRegistry reg;
    reg.add("a", true).add("b", true);
    Graph g;
    Compiler c(g, reg, CompileMode::NoCache);
    // The same two differentiable steps go inside each wrapper, so only the wrapper can explain
    // why one is grouped and the other is not.
    auto seq = [] { return ExecutionPlan::sequence({ExecutionPlan::execute("a"), ExecutionPlan::execute("b")}); };
    EXPECT_EQ(shape(c.collapse_differentiable(ExecutionPlan::remote("a", RemoteTarget::tag("t"), seq()))),
              "Remote(a, Tag(\"t\"), Composite[a, b])");
    EXPECT_EQ(shape(c.collapse_differentiable(ExecutionPlan::loop("l", seq(), std::nullopt))),
              "Loop(l, Sequence[Execute a, Execute b])");
    EXPECT_EQ(shape(c.collapse_differentiable(ExecutionPlan::sequence({}))), "Sequence[]");
}

TEST(CompilerRewritesTest, CacheRewriteDoesNotEnterLoopBodies) {
    // l is a loop over x; x's own level step becomes Cached, the body's stays Execute.
    Graph g;
    g.add_node(Node{"l", "l", std::nullopt, NodeKind{NodeKind::Loop{3}}});
    g.add_node(Node::filter_with_id("x", "f"));
    g.add_edge(Edge{"e", "l", "x", std::nullopt, false});
    FakeRegistry reg;
    reg.add("x");
    FakeCache cache;
    // The edge from l adds nothing to x's key: l has no hash in the registry and therefore no key,
    // so x's own hash is the only part.
    cache.hold(key_of(reg, "x", {}));
    auto r = compiler::compile(g, reg, CompileMode::Inference, &cache);
    ASSERT_TRUE(r);
    EXPECT_EQ(shape(r->plan), "Sequence[Loop(l, Execute x, max 3), Cached x]");
}

}  // namespace
}  // namespace vorn
