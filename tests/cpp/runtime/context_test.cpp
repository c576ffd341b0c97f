/*
 * Checks how a run's outputs are stored and handed from one context to another, and how
 * predecessor lists are kept. A context logs each store in `order` and keeps the current value per
 * id, while a snapshot stands alone and a branch looks through to the context it came from. The
 * later tests build `GraphInfo` from an id list, from a graph's edges and by hand, then read it
 * back with `predecessors`. Pointer comparisons tell a shared value from an equal copy.
 */
#include "vorn/runtime/context.hpp"

#include <gtest/gtest.h>

#include "runtime_test_filters.hpp"

namespace vorn {
namespace {

using testing::tensor;

// Answers each call with an empty success. The tests here only compare the pointer to it, so no
// answer matters.
class NullTransport : public Transport {
public:
    Result<RemoteRun> execute(const ExecutionPlan&, const FilterLibrary&, const Value&, const Value*, bool) override {
        return RemoteRun{};
    }
    Result<NodeValueMap> get_state(const std::vector<std::string>&) override { return NodeValueMap{}; }
    Status set_state(const NodeValueMap&) override { return {}; }
    Result<NodeValueMap> get_gradients(const std::vector<std::string>&) override { return NodeValueMap{}; }
    Status apply_gradients(const NodeValueMap&) override { return {}; }
};

TEST(Context, StoringAnIdTwiceListsItTwiceAndKeepsTheSecondValue) {
    Context ctx(EventBus::make(), "r");
    ctx.set("a", tensor({1}));
    ctx.set("a", tensor({2}));
    // `order` is a log of stores, not a set of ids: two stores of "a" give two entries there but
    // one entry in `outputs`.
    EXPECT_EQ(ctx.order, (std::vector<std::string>{"a", "a"}));
    ASSERT_NE(ctx.value("a"), nullptr);
    EXPECT_EQ(*ctx.value("a"), tensor({2}));
    EXPECT_EQ(ctx.outputs.size(), 1U);
}

TEST(Context, SnapshotAndOriginalDoNotSeeEachOthersLaterStores) {
    Context ctx(EventBus::make(), "r");
    ctx.set("a", tensor({1}));
    Context snap = ctx.snapshot();
    snap.set("b", tensor({2}));
    ctx.set("c", tensor({3}));
    EXPECT_EQ(ctx.value("b"), nullptr);
    EXPECT_EQ(snap.value("c"), nullptr);
    EXPECT_EQ(*snap.value("a"), tensor({1}));
    EXPECT_EQ(snap.value("a"), ctx.value("a"));  // the value itself is shared, never copied
    EXPECT_EQ(snap.run_id, "r");
}

// A branch reads its parent's slots in place and keeps its own stores; the
// parent must not store while it lives, so only the branch side changes here.
TEST(Context, BranchReadsTheOutputsItStartsFromInPlaceAndKeepsItsOwnStores) {
    Context ctx(EventBus::make(), "r");
    ctx.set("a", tensor({1}));
    ctx.set("b", tensor({2}));
    Context branch = ctx.branch();
    EXPECT_EQ(branch.slot("a"), ctx.slot("a"));  // the very slot, not a copy
    // The branch has stored nothing yet, so its last id comes from the parent, whose latest store
    // was "b".
    ASSERT_NE(branch.last_id(), nullptr);
    EXPECT_EQ(*branch.last_id(), "b");
    EXPECT_TRUE(branch.order.empty());
    EXPECT_TRUE(branch.outputs.empty());

    branch.set("a", tensor({3}));
    branch.set("c", tensor({4}));
    EXPECT_EQ(*branch.value("a"), tensor({3}));
    EXPECT_EQ(*ctx.value("a"), tensor({1}));
    EXPECT_EQ(ctx.value("c"), nullptr);
    EXPECT_EQ(*branch.last_id(), "c");
    // "a" still counts as inherited after the branch stored its own "a": the question is whether
    // the parent side has the id, not which value a read returns.
    EXPECT_TRUE(branch.inherited("a") && branch.inherited("b") && !branch.inherited("c"));

    Context inner = branch.branch();
    EXPECT_EQ(*inner.value("a"), tensor({3}));
    EXPECT_EQ(*inner.value("b"), tensor({2}));
    EXPECT_EQ(*inner.last_id(), "c");
    // A snapshot of a branch holds everything it could read, in store order.
    Context copy = inner.snapshot();
    // The parent's stores a, b come first, then the branch's a, c; `inner` stored nothing. The
    // copy is flat, so nothing in it counts as inherited any more.
    EXPECT_EQ(copy.order, (std::vector<std::string>{"a", "b", "a", "c"}));
    EXPECT_EQ(*copy.value("a"), tensor({3}));
    EXPECT_FALSE(copy.inherited("a"));
    EXPECT_EQ(branch.run_id, "r");
    EXPECT_EQ(branch.events, ctx.events);
}

TEST(Context, NewContextHasNoTransportOrStoreAndSnapshotsShareTheTransport) {
    Context plain(EventBus::make(), "r");
    EXPECT_EQ(plain.transport, nullptr);
    EXPECT_EQ(plain.data_store, nullptr);
    EXPECT_EQ(plain.spill_threshold, 0U);

    auto transport = std::make_shared<NullTransport>();
    Context ctx = Context(EventBus::make(), "r").with_transport(transport);
    Context snap = ctx.snapshot();
    EXPECT_EQ(snap.transport, transport);
    EXPECT_EQ(snap.events, ctx.events);
}

TEST(GraphInfo, ForLinearChainsTheIds) {
    struct Case {
        std::vector<std::string> ids;
        std::vector<std::pair<std::string, std::vector<std::string>>> expect;
        std::size_t size;
    };
    // In the repeated case "a" first gets no predecessor, "b" gets "a", then the second "a"
    // replaces the first entry with "b". Two ids remain, so the size is 2, not 3.
    const Case cases[] = {
        {{"a", "b", "c"}, {{"a", {}}, {"b", {"a"}}, {"c", {"b"}}}, 3},
        {{"a"}, {{"a", {}}}, 1},
        {{}, {}, 0},
        {{"a", "b", "a"}, {{"a", {"b"}}, {"b", {"a"}}}, 2},  // the last position wins
    };
    for (const auto& c : cases) {
        GraphInfo info = GraphInfo::for_linear(std::span<const std::string>(c.ids));
        EXPECT_EQ(info.size(), c.size);
        for (const auto& [id, preds] : c.expect) EXPECT_EQ(info.predecessors(id), preds) << id;
    }
}

TEST(GraphInfo, FromGraphKeepsEdgeOrderAndRepeatedSources) {
    Graph g;
    for (const char* id : {"a", "b", "c"}) g.add_node(Node::filter_with_id(id, id));
    g.add_edge(Edge{"e1", "b", "c"});
    g.add_edge(Edge{"e2", "a", "c"});
    g.add_edge(Edge{"e3", "b", "c"});
    GraphInfo info = GraphInfo::from_graph(g);
    // The edges into "c" start at b, a, b in the order they were added, and the list keeps them
    // so, without sorting or merging.
    EXPECT_EQ(info.predecessors("c"), (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_TRUE(info.predecessors("a").empty());
    EXPECT_TRUE(info.predecessors("unknown").empty());
    EXPECT_EQ(info.size(), 3U);
}

// Copies share their map; a change to one must never show in another.
TEST(GraphInfo, ChangingOneCopyLeavesTheOthersAlone) {
    GraphInfo original;
    original.set("a", {});
    original.set("b", {"a"});
    GraphInfo copy = original;
    copy.set("b", {"x"});
    copy.set("c", {"b"});
    original.set("a", {"z"});
    EXPECT_EQ(original.predecessors("b"), std::vector<std::string>{"a"});
    EXPECT_EQ(original.predecessors("a"), std::vector<std::string>{"z"});
    EXPECT_EQ(original.size(), 2U);
    EXPECT_EQ(copy.predecessors("b"), std::vector<std::string>{"x"});
    // The original gave "a" the predecessor "z" after the copy was made, so the copy must still
    // show none.
    EXPECT_TRUE(copy.predecessors("a").empty());
    EXPECT_EQ(copy.size(), 3U);
    EXPECT_TRUE(GraphInfo().empty());
}

}  // namespace
}  // namespace vorn
