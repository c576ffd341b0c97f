/*
 * Builds plan trees directly through the ExecutionPlan factories, without a graph or compiler, and
 * checks what the tree operations answer: listed ids, counts, first id, simplification, summary
 * and cloning. Expected trees are compared as shape() text and id lists by value. Many cases pin
 * where an operation stops descending, because the queries differ in which child plans they look
 * into.
 */
#include <gtest/gtest.h>

#include "compiler/plan_shape.hpp"
#include "vorn/compiler/execution_plan.hpp"

namespace vorn {
namespace {

using testing::shape;
using P = ExecutionPlan;
using Ids = std::vector<std::string_view>;

P ex(const char* id) { return P::execute(id); }

TEST(ExecutionPlanTest, EmptySequenceHasNothingAndSimplifiesToEmpty) {
    P p = P::sequence({});
    EXPECT_TRUE(p.node_ids().empty());
    EXPECT_EQ(p.node_count(), 0u);
    EXPECT_EQ(p.first_node_id(), std::nullopt);
    EXPECT_EQ(shape(p.simplify()), "Empty");
}

// Children are reduced before their parent: the inner Sequence of one Empty becomes Empty and is
// dropped, which leaves a alone, so the outer Sequence goes too. This stops at Loop and Remote,
// whose inner plans keep even a Sequence that could be reduced.
TEST(ExecutionPlanTest, SimplifyDropsEmptiesAndUnwrapsSingleChildren) {
    struct Case {
        const char* name;
        P plan;
        const char* expected;
    };
    std::vector<Case> cases;
    cases.push_back({"nested empties", P::sequence({P::empty(), P::sequence({P::empty()}), ex("a")}), "Execute a"});
    cases.push_back({"single branch", P::parallel({ex("a")}), "Execute a"});
    cases.push_back({"two kept", P::sequence({ex("a"), P::empty(), P::parallel({ex("b"), ex("c")})}),
                     "Sequence[Execute a, Parallel[Execute b, Execute c]]"});
    cases.push_back({"empty parallel", P::parallel({}), "Empty"});
    cases.push_back({"loop body untouched", P::loop("l", P::sequence({P::empty()}), std::nullopt),
                     "Loop(l, Sequence[Empty])"});
    cases.push_back({"remote plan untouched", P::remote("x", RemoteTarget::tag("gpu"), P::sequence({ex("x")})),
                     "Remote(x, Tag(\"gpu\"), Sequence[Execute x])"});
    // The cases are taken by non-const reference so that each plan can be passed to simplify() as
    // an rvalue; it is not used afterwards.
    for (auto& c : cases) EXPECT_EQ(shape(std::move(c.plan).simplify()), c.expected) << c.name;
}

TEST(ExecutionPlanTest, SimplifyOfASingleBranchParallelCountsOneBranchBefore) {
    P p = P::parallel({ex("a")});
    EXPECT_EQ(p.parallel_branch_count(), 1u);
    EXPECT_EQ(p.simplify().parallel_branch_count(), 0u);
}

TEST(ExecutionPlanTest, QueriesOverSequenceOfParallel) {
    // The Sequence asks only its first child for a first id and does not move on to c when the
    // Parallel has none.
    P p = P::sequence({P::parallel({ex("a"), ex("b")}), ex("c")});
    EXPECT_EQ(p.node_ids(), (Ids{"a", "b", "c"}));
    EXPECT_EQ(p.first_node_id(), std::nullopt);  // a Parallel has no first id
    EXPECT_EQ(p.parallel_branch_count(), 2u);
    EXPECT_EQ(p.node_count(), 3u);
}

// Only the two children of the outer Parallel count; the inner pair adds nothing, so the answer is
// 2 and not 4.
TEST(ExecutionPlanTest, NestedParallelIsNotExaminedForBranches) {
    P p = P::parallel({P::parallel({ex("a"), ex("b")}), ex("c")});
    EXPECT_EQ(p.parallel_branch_count(), 2u);
}

// The id list holds the wrapper's id followed by those of the wrapped plan, so its length can
// exceed node_count().
TEST(ExecutionPlanTest, RemoteWrapperListsItsIdTwiceButCountsOnce) {
    P p = P::remote("x", RemoteTarget::worker_id("w1"), ex("x"));
    EXPECT_EQ(p.node_ids(), (Ids{"x", "x"}));
    EXPECT_EQ(p.node_count(), 1u);
    EXPECT_EQ(p.first_node_id(), "x");
}

// The count is 1 for l plus 2 for its body. The branch count does not look into the body, so the
// Parallel there gives 0.
TEST(ExecutionPlanTest, LoopCountsItselfAndItsBodyButNoBranches) {
    P p = P::loop("l", P::parallel({ex("a"), ex("b")}), std::nullopt);
    EXPECT_EQ(p.node_count(), 3u);
    EXPECT_EQ(p.parallel_branch_count(), 0u);
    EXPECT_EQ(p.node_ids(), (Ids{"l", "a", "b"}));
}

// The Empty arm adds neither a node nor an id, which leaves b and y.
TEST(ExecutionPlanTest, BranchListsArmPlansButNotArmNames) {
    P p = P::branch("b", {{"yes", ex("y")}, {"no", P::empty()}});
    EXPECT_EQ(p.node_count(), 2u);
    EXPECT_EQ(p.node_ids(), (Ids{"b", "y"}));
    EXPECT_EQ(p.first_node_id(), "b");
}

TEST(ExecutionPlanTest, CachedCountDescendsIntoLoopBodies) {
    // Both nodes share one key, yet the count is 2, because it counts cached nodes and not
    // distinct keys. The summary's 3 nodes are a, l and b.
    CacheKey k = CacheKey::hash_data("k");
    P p = P::sequence({P::cached("a", k), P::loop("l", P::cached("b", k), 3)});
    EXPECT_EQ(p.cached_count(), 2u);
    EXPECT_EQ(p.summary(), (PlanSummary{3, 2, 0}));
}

TEST(ExecutionPlanTest, EmptyCompositeHasNoNodesAndNoFirstId) {
    P p = P::composite({});
    EXPECT_EQ(p.node_count(), 0u);
    EXPECT_EQ(p.first_node_id(), std::nullopt);
    EXPECT_EQ(P::composite({"a", "b"}).first_node_id(), "a");
}

TEST(ExecutionPlanTest, CloneIsADeepCopy) {
    P original = P::loop("l", P::branch("b", {{"yes", ex("y")}}), 2);
    P copy = original.clone();
    EXPECT_EQ(copy, original);
    // Must be a reference, so that the write below reaches the copy's own tree. If clone() shared
    // child plans, the original would then show z as well.
    auto& arm = copy.as<P::Loop>().body->as<P::Branch>().arms.front();
    *arm.plan = ex("z");
    EXPECT_NE(copy, original);
    EXPECT_EQ(shape(original), "Loop(l, Branch(b, yes: Execute y), max 2)");
}

}  // namespace
}  // namespace vorn
