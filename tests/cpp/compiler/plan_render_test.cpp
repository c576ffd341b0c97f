/*
 * Compares the two text forms of an ExecutionPlan, the indented outline and the Mermaid flowchart,
 * with fixed expected texts. A table runs each plan through both, with chart adding the header and
 * indentation that the flowcharts share. Whole strings are compared, so the order of the lines
 * counts as much as their content. The remaining tests look at numbering, at links between steps
 * and at indentation in nested plans.
 */
#include <gtest/gtest.h>

#include "vorn/compiler/execution_plan.hpp"

namespace vorn {
namespace {

using P = ExecutionPlan;

P ex(const char* id) { return P::execute(id); }

// Chart lines after "graph TD", each written with four leading spaces.
std::string chart(std::initializer_list<const char*> lines) {
    std::string s = "graph TD\n";
    for (const char* l : lines) s.append("    ").append(l).append("\n");
    return s;
}

// One plan with both of its expected texts; the name is printed when either differs.
struct RenderCase {
    const char* name;
    P plan;
    std::string outline;
    std::string mermaid;
};

TEST(PlanRenderTest, OutlineAndChartMatchTheirFixedTexts) {
    // Nine bytes are set but the outline shows only the first eight, so the ff must not appear in
    // the expected text.
    CacheKey key(Hash32{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71, 0xff});
    std::vector<RenderCase> cases;
    cases.push_back({"empty", P::empty(), "Empty\n", chart({})});
    // The step before a Parallel is linked to its fork, but nothing leads from the fork or its
    // branches to the step after it: d stands alone.
    cases.push_back({"sequence around parallel", P::sequence({ex("a"), P::parallel({ex("b"), ex("u")}), ex("d")}),
                     "Sequence:\n  Execute(a)\n  Parallel:\n    Execute(b)\n    Execute(u)\n  Execute(d)\n",
                     chart({"a[a]", "fork_0{{fork}}", "a --> fork_0", "b[b]", "fork_0 --> b", "u[u]", "fork_0 --> u",
                            "d[d]"})});
    cases.push_back({"composite", P::composite({"a", "b", "c"}), "Composite[a \u2192 b \u2192 c]\n",
                     chart({"a[a]", "b[b]", "a --> b", "c[c]", "b --> c"})});
    // The chart links the loop to its body and draws no edge back.
    cases.push_back({"loop with maximum", P::loop("l", ex("x"), 3), "Loop(l, max=Some(3)):\n  Execute(x)\n",
                     chart({"l((l loop max=3))", "x[x]", "l --> x"})});
    cases.push_back({"loop without maximum", P::loop("l", ex("x"), std::nullopt), "Loop(l, max=None):\n  Execute(x)\n",
                     chart({"l((l loop))", "x[x]", "l --> x"})});
    // An arm gets a numbered node labelled with its name. An Empty arm keeps that node but has no
    // edge leaving it.
    cases.push_back({"branch", P::branch("b", {{"yes", ex("y")}, {"no", P::empty()}}),
                     "Branch(b):\n  [yes]:\n    Execute(y)\n  [no]:\n    Empty\n",
                     chart({"b{{b}}", "b -->|yes| arm_0[yes]", "y[y]", "arm_0 --> y", "b -->|no| arm_1[no]"})});
    cases.push_back({"two forks are not joined",
                     P::sequence({P::parallel({ex("a"), ex("b")}), P::parallel({ex("c"), ex("d")})}),
                     "Sequence:\n  Parallel:\n    Execute(a)\n    Execute(b)\n  Parallel:\n    Execute(c)\n"
                     "    Execute(d)\n",
                     chart({"fork_0{{fork}}", "a[a]", "fork_0 --> a", "b[b]", "fork_0 --> b", "fork_1{{fork}}", "c[c]",
                            "fork_1 --> c", "d[d]", "fork_1 --> d"})});
    cases.push_back({"cached", P::cached("a", key), "Cached(a, 0a1b2c3d4e5f6071)\n", chart({"a[/a cached/]"})});
    // The Remote and the step inside it share the id x, so their link reads x --> x. The quote in
    // the tag is escaped in both texts.
    cases.push_back({"remote", P::remote("x", RemoteTarget::tag("g\"pu"), ex("x")),
                     "Remote(x, target=Tag(\"g\\\"pu\")):\n  Execute(x)\n",
                     chart({"x>{x remote: Tag(\"g\\\"pu\")}]", "x[x]", "x --> x"})});
    for (const auto& c : cases) {
        EXPECT_EQ(c.plan.to_string(), c.outline) << c.name;
        EXPECT_EQ(c.plan.to_mermaid(), c.mermaid) << c.name;
    }
}

TEST(PlanRenderTest, ForksAndArmsShareOneCounter) {
    // The fork takes number 0, so the arms continue with 1 and 2 and do not start again at 0.
    P p = P::sequence({P::parallel({ex("a"), ex("b")}), P::branch("c", {{"x", ex("x")}, {"y", ex("y")}})});
    EXPECT_EQ(p.to_mermaid(), chart({"fork_0{{fork}}", "a[a]", "fork_0 --> a", "b[b]", "fork_0 --> b", "c{{c}}",
                                     "c -->|x| arm_1[x]", "x[x]", "arm_1 --> x", "c -->|y| arm_2[y]", "y[y]",
                                     "arm_2 --> y"}));
}

TEST(PlanRenderTest, SequenceChainsEachChildToThePreviousFirstId) {
    // A Composite's first id is the link to the next step, not its last id.
    P p = P::sequence({P::composite({"a", "b"}), ex("c"), P::loop("l", P::empty(), std::nullopt), ex("d")});
    // Each link starts from the first id of the step before: a --> c skips b, and l --> d starts
    // at the loop, whose Empty body adds no line.
    EXPECT_EQ(p.to_mermaid(), chart({"a[a]", "b[b]", "a --> b", "c[c]", "a --> c", "l((l loop))", "c --> l", "d[d]",
                                     "l --> d"}));
}

TEST(PlanRenderTest, NestedBranchArmsIndentBelowTheirNames) {
    P p = P::sequence({P::branch("b", {{"yes", P::sequence({ex("y"), ex("z")})}})});
    // Each level adds two spaces: the Branch has 2, its arm 4, the plan inside the arm 6 and that
    // plan's steps 8.
    EXPECT_EQ(p.to_string(), "Sequence:\n  Branch(b):\n    [yes]:\n      Sequence:\n        Execute(y)\n"
                             "        Execute(z)\n");
}

}  // namespace
}  // namespace vorn
