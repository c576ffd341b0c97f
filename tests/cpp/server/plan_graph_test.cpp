// Reading a plan's "predecessors": absent means a chain; a well-formed one
// becomes the graph the run follows; a malformed one is refused by name.
#include <gtest/gtest.h>

#include "server_test_support.hpp"
#include "vorn/server/plan_graph.hpp"
#include "vorn/wire/json_reader.hpp"

namespace vorn::server {
namespace {

// A diamond a -> (b, c) -> d, in plan order a, b, c, d.
SerializedPlan diamond(wire::Json metadata) {
    // The nodes come in the order a, b, c, d whatever the metadata says, so the edges of the
    // diamond exist only when a case spells them out. Cases may therefore pass edges that
    // contradict the plan's order.
    SerializedPlan plan = testing::chain_plan({"a", "b", "c", "d"});
    plan.metadata = std::move(metadata);
    return plan;
}

wire::Json parse(std::string_view text) {
    auto doc = wire::parse_json(text);
    // A mistyped literal fails the test here but does not stop it, since a fatal assertion cannot
    // return from a function that yields a value; the case then goes on with a default Json.
    EXPECT_TRUE(doc) << text;
    return doc ? std::move(*doc) : wire::Json();
}

TEST(PlanGraphTest, WithoutPredecessorsThePlanIsAChain) {
    // Metadata that is null or a list counts as having no predecessors, just as an object without
    // the key does; none of the four is an error.
    for (std::string_view meta : {R"({})", R"({"other":1})", R"(null)", R"([1])"}) {
        SCOPED_TRACE(meta);
        auto g = plan_predecessors(diamond(parse(meta)));
        ASSERT_TRUE(g);
        // Two layers: the outer result says whether the metadata was accepted, the inner optional
        // whether it described a graph. A chain is a success with nothing inside.
        EXPECT_FALSE(g->has_value());
    }
}

TEST(PlanGraphTest, PredecessorsKeepTheirListedOrder) {
    auto g = plan_predecessors(diamond(parse(R"({"predecessors":{"a":[],"b":["a"],"c":["a"],"d":["c","b"]}})")));
    ASSERT_TRUE(g);
    ASSERT_TRUE(g->has_value());
    EXPECT_TRUE((*g)->predecessors("a").empty());
    EXPECT_EQ((*g)->predecessors("b"), (std::vector<std::string>{"a"}));
    // The metadata lists c before b, against plan order, so a reader that sorted the list or
    // rebuilt it from the plan would give b, c and fail here.
    EXPECT_EQ((*g)->predecessors("d"), (std::vector<std::string>{"c", "b"}));
}

TEST(PlanGraphTest, OutputNamesTheNodeAForwardReturns) {
    // Left without its outer braces, so that each case below can close the object at once or
    // append an "output" member first.
    const std::string preds = R"("predecessors":{"a":[],"b":["a"],"c":["a"],"d":["c","b"]})";
    auto named = plan_predecessors(diamond(parse("{" + preds + R"(,"output":"b"})")));
    ASSERT_TRUE(named);
    ASSERT_TRUE(named->has_value());
    EXPECT_EQ((*named)->output(), std::optional<std::string>("b"));

    auto unnamed = plan_predecessors(diamond(parse("{" + preds + "}")));
    ASSERT_TRUE(unnamed);
    EXPECT_FALSE((*unnamed)->output());

    // An unknown node, a number and a null all get the same message. An explicit null is refused,
    // unlike a missing key, which leaves output() empty.
    for (std::string_view bad : {R"("zz")", "1", "null"}) {
        SCOPED_TRACE(bad);
        auto g = plan_predecessors(diamond(parse("{" + preds + R"(,"output":)" + std::string(bad) + "}")));
        ASSERT_FALSE(g);
        EXPECT_EQ(g.error().message(), "invalid \"output\" in plan metadata: it names no node of the plan");
    }
}

TEST(PlanGraphTest, MalformedPredecessorsAreRefusedByName) {
    struct Case {
        const char* metadata;
        const char* error;
    };
    const std::string prefix = "invalid \"predecessors\" in plan metadata: ";
    // Each case breaks one rule. Every node needs an entry, even an empty one, so leaving out d is
    // an error. A predecessor must stand earlier in plan order: a may not list d, and b may not
    // list itself, which also rules out cycles.
    const std::vector<Case> cases = {
        {R"({"predecessors":["a"]})", "not an object"},
        {R"({"predecessors":{"a":[],"b":"a","c":[],"d":[]}})", "the entry of 'b' is not a list"},
        {R"({"predecessors":{"a":[],"b":[1],"c":[],"d":[]}})", "the entry of 'b' holds a non-string"},
        {R"({"predecessors":{"a":[],"b":["a"],"c":["a"],"d":["b"],"x":[]}})", "unknown node 'x'"},
        {R"({"predecessors":{"a":[],"b":["zz"],"c":[],"d":[]}})", "node 'b' lists unknown predecessor 'zz'"},
        {R"({"predecessors":{"a":[],"b":["a"],"c":["a"]}})", "no entry for node 'd'"},
        {R"({"predecessors":{"a":["d"],"b":[],"c":[],"d":[]}})", "node 'a' lists 'd', which does not run before it"},
        {R"({"predecessors":{"a":[],"b":["b"],"c":[],"d":[]}})", "node 'b' lists 'b', which does not run before it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.metadata);
        auto g = plan_predecessors(diamond(parse(c.metadata)));
        // Fatal, because the next line reads the error, which exists only when the plan was
        // refused.
        ASSERT_FALSE(g);
        EXPECT_EQ(g.error().message(), prefix + c.error);
    }
}

}  // namespace
}  // namespace vorn::server
