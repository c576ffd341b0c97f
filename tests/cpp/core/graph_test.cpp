/*
 * Builds small graphs by hand and checks ordering, validation and lookup on them. Most tests go
 * through make_graph, which adds nodes and then edges, and compare the returned views after to_ids
 * has copied them into owned strings. The table-driven cases carry a description that is printed
 * on failure. Ordering and validation are run on the same graph, because they can disagree:
 * validation looks at ids, endpoints and nested graphs, while ordering can succeed on a graph that
 * validation refuses.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vorn/core/graph.hpp"

namespace vorn {
namespace {

using Ids = std::vector<std::string>;

Ids to_ids(const std::vector<std::string_view>& v) { return Ids(v.begin(), v.end()); }

Edge edge(std::string source, std::string target) {
    // Braced initialisers run left to right, so the id is built from both names before they are
    // moved away. edge("a", "b") gets the id "e_a_b", and two parallel edges therefore share one
    // id.
    return Edge{"e_" + source + "_" + target, std::move(source), std::move(target), std::nullopt, false};
}

// Neither repeated node ids nor edges to unlisted nodes are filtered here; the failure cases
// depend on such graphs being built and only refused later by validate().
Graph make_graph(const Ids& nodes, const std::vector<std::pair<std::string, std::string>>& edges) {
    Graph g;
    for (const auto& id : nodes) g.add_node(Node::filter_with_id(id, id));
    for (const auto& [s, t] : edges) g.add_edge(edge(s, t));
    return g;
}

struct OrderCase {
    const char* what;
    Ids nodes;
    std::vector<std::pair<std::string, std::string>> edges;
    Ids order;
};

// The expected orders fit a ready list worked from its end. Starts are queued in ascending order,
// so a, b, c leave as c, b, a, while freed successors are queued in descending order, so the
// smallest leaves first. With x->z and y->w the starts are x and y: y leaves, frees w, w leaves
// next, and only then x and z.
TEST(GraphOrderTest, FollowsEdgesWithByteWiseTieBreak) {
    const OrderCase cases[] = {
        {"empty", {}, {}, {}},
        {"independent starts come out greatest first", {"a", "b", "c"}, {}, {"c", "b", "a"}},
        {"fan-out frees successors smallest first", {"a", "b", "c"}, {{"a", "b"}, {"a", "c"}}, {"a", "b", "c"}},
        {"diamond", {"a", "b", "c", "d"}, {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}}, {"a", "b", "c", "d"}},
        {"freed successor goes before an earlier-ready node",
         {"w", "x", "y", "z"},
         {{"x", "z"}, {"y", "w"}},
         {"y", "w", "x", "z"}},
        {"an edge wins over byte order", {"b", "a"}, {{"b", "a"}}, {"b", "a"}},
        {"parallel edges order the target once", {"a", "b"}, {{"a", "b"}, {"a", "b"}}, {"a", "b"}},
        {"a proper prefix sorts first, upper case before lower", {"ab", "a", "B"}, {}, {"ab", "a", "B"}},
        // Bytes compare unsigned: a UTF-8 lead byte sorts after every ASCII byte.
        {"non-ASCII ids sort after ASCII", {"z", "\xC3\xA9", "a"}, {}, {"\xC3\xA9", "z", "a"}},
        {"newly freed are sorted although added in reverse",
         {"r", "z", "m"},
         {{"r", "z"}, {"r", "m"}},
         {"r", "m", "z"}},
    };
    for (const auto& c : cases) {
        Graph g = make_graph(c.nodes, c.edges);
        auto order = g.topological_sort();
        ASSERT_TRUE(order) << c.what << ": " << order.error().message();
        EXPECT_EQ(to_ids(*order), c.order) << c.what;
        // Validation runs after the sort on the same graph, so each case, parallel edges and the
        // empty graph included, must also be a valid graph.
        EXPECT_TRUE(g.validate()) << c.what;
    }
}

struct FailCase {
    const char* what;
    Ids nodes;
    std::vector<std::pair<std::string, std::string>> edges;
    const char* validate_message;  // the first failure in validation order
    // With node a and the single edge x->y, a has no edges and is the whole order: one entry for
    // one node, so the sort succeeds although validate() reports x.
    bool order_fails = true;       // ordering alone can succeed when dangling edges touch no node
};

// The cases fix the order of checks: repeated ids first, then missing endpoints with an edge's
// source before its target, then cycles. A graph with several faults must report the earliest of
// these, whatever order they were added in.
TEST(GraphValidateTest, ReportsTheFirstFaultInCheckOrder) {
    const FailCase cases[] = {
        {"self-loop", {"a"}, {{"a", "a"}}, "cycle detected in graph"},
        {"two-node cycle", {"a", "b"}, {{"a", "b"}, {"b", "a"}}, "cycle detected in graph"},
        {"repeated id", {"a", "a"}, {}, "compilation error: duplicate node id: `a`"},
        {"edge to a missing node", {"a"}, {{"a", "x"}}, "node `x` not found in graph"},
        {"edge from a missing node", {"a"}, {{"x", "a"}}, "node `x` not found in graph"},
        {"both endpoints missing: the source is reported", {"a"}, {{"x", "y"}}, "node `x` not found in graph", false},
        {"repeated id before a missing endpoint",
         {"a", "b", "b"},
         {{"x", "a"}},
         "compilation error: duplicate node id: `b`"},
        {"missing endpoint before a cycle", {"a", "b"}, {{"a", "b"}, {"b", "a"}, {"b", "q"}}, "node `q` not found in graph"},
    };
    for (const auto& c : cases) {
        Graph g = make_graph(c.nodes, c.edges);
        auto st = g.validate();
        ASSERT_FALSE(st) << c.what;
        EXPECT_EQ(st.error().message(), c.validate_message) << c.what;
        // Ordering alone only ever reports a cycle: its completeness test
        // counts the order against the node list.
        auto order = g.topological_sort();
        if (!c.order_fails) {
            EXPECT_TRUE(order) << c.what;
            continue;
        }
        ASSERT_FALSE(order) << c.what;
        EXPECT_EQ(order.error().kind(), VornError::Kind::CycleDetected) << c.what;
    }
}

// Nested graphs come last in validation, and their ids form a separate namespace. The same graph
// is validated again after two edges close a cycle, so the second result must reflect the edges
// added since the first.
TEST(GraphValidateTest, ValidatesSubgraphsAfterTheOuterGraph) {
    auto inner = std::make_shared<Graph>(make_graph({"a", "a"}, {}));
    Graph g = make_graph({"a"}, {});
    g.add_node(Node{"sub", "sub", std::nullopt, NodeKind{NodeKind::Subgraph{inner}}});
    // A nested graph may reuse the outer ids; its own repeat is reported as is.
    auto st = g.validate();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "compilation error: duplicate node id: `a`");

    // An outer cycle is reported before the invalid subgraph.
    g.add_edge(edge("a", "sub"));
    g.add_edge(edge("sub", "a"));
    st = g.validate();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), VornError::Kind::CycleDetected);

    // Outer and nested graph both hold an "a", and this alone is no duplicate.
    Graph ok = make_graph({"a"}, {});
    ok.add_node(Node{"sub", "sub", std::nullopt, NodeKind{NodeKind::Subgraph{std::make_shared<Graph>(make_graph({"a"}, {}))}}});
    EXPECT_TRUE(ok.validate());
}

TEST(GraphQueryTest, NeighboursKeepEdgeOrderAndDuplicates) {
    Graph g = make_graph({"a", "b", "c"}, {{"a", "c"}, {"b", "c"}, {"a", "b"}, {"a", "b"}});
    // The parentheses around the expected list keep its commas from being read as macro argument
    // separators.
    EXPECT_EQ(to_ids(g.successors("a")), (Ids{"c", "b", "b"}));
    EXPECT_EQ(to_ids(g.predecessors("b")), (Ids{"a", "a"}));
    EXPECT_EQ(to_ids(g.predecessors("c")), (Ids{"a", "b"}));
    EXPECT_TRUE(g.successors("c").empty());
    EXPECT_TRUE(g.predecessors("nope").empty());
    // b has outgoing edges but also two incoming ones from a, so only a is a root; c is the only
    // node without an outgoing edge.
    EXPECT_EQ(to_ids(g.roots()), (Ids{"a"}));
    EXPECT_EQ(to_ids(g.leaves()), (Ids{"c"}));
}

// An edge counts for its listed endpoint even if the other end does not exist: a->x stops a from
// being a leaf. The missing x itself appears in neither list, since both are drawn from the node
// list.
TEST(GraphQueryTest, RootsAndLeavesCountEdgesToAndFromMissingNodes) {
    Graph into_missing = make_graph({"a"}, {{"a", "x"}});
    EXPECT_EQ(to_ids(into_missing.roots()), (Ids{"a"}));
    EXPECT_TRUE(into_missing.leaves().empty());

    Graph from_missing = make_graph({"a"}, {{"x", "a"}});
    EXPECT_TRUE(from_missing.roots().empty());
    EXPECT_EQ(to_ids(from_missing.leaves()), (Ids{"a"}));
}

// Lookup by id is case-sensitive and returns the earlier of two equal ids, whereas roots() walks
// the nodes and so yields both.
TEST(GraphQueryTest, RepeatedIdsAreFoundFirstAndListedTwice) {
    Graph g;
    g.add_node(Node::filter_with_id("a", "first"));
    g.add_node(Node::filter_with_id("a", "second"));
    ASSERT_NE(g.node("a"), nullptr);
    EXPECT_EQ(std::get<NodeKind::Filter>(g.node("a")->kind.v).filter_id, "first");
    EXPECT_EQ(g.node("A"), nullptr);
    EXPECT_EQ(to_ids(g.roots()), (Ids{"a", "a"}));
}

// The node list is public, so it can change without add_node noticing. Lookup must give correct
// answers after a direct push_back, an erase, a copy and a move.
TEST(GraphQueryTest, FindsNodesWhateverWayTheyJoinedOrLeftTheList) {
    Graph g = make_graph({"a", "b"}, {});
    g.nodes.push_back(Node::filter_with_id("c", "c"));  // past add_node
    ASSERT_NE(g.node("c"), nullptr);
    EXPECT_EQ(g.node("c")->id, "c");
    g.add_node(Node::filter_with_id("d", "d"));  // indexes the list afresh
    for (const char* id : {"a", "b", "c", "d"}) {
        ASSERT_NE(g.node(id), nullptr) << id;
        EXPECT_EQ(g.node(id)->id, id);
    }
    // Erasing the first element shifts the others down by one. A remembered position for b would
    // now be wrong, hence the check against the address of element 0.
    g.nodes.erase(g.nodes.begin());
    EXPECT_EQ(g.node("a"), nullptr);
    ASSERT_NE(g.node("b"), nullptr);
    EXPECT_EQ(g.node("b"), &g.nodes[0]);

    Graph copy = g;  // the copy answers from its own list
    // Comparing addresses, not ids, shows that the result points into the copy's list and not into
    // that of g.
    EXPECT_EQ(copy.node("d"), &copy.nodes.back());
    Graph moved = std::move(copy);
    moved.add_node(Node::filter_with_id("e", "e"));
    EXPECT_EQ(moved.node("e"), &moved.nodes.back());
    EXPECT_EQ(moved.node("b"), &moved.nodes.front());
}

TEST(GraphQueryTest, EmptyGraphHasNothing) {
    Graph g;
    EXPECT_TRUE(g.validate());
    EXPECT_TRUE(g.roots().empty());
    EXPECT_TRUE(g.leaves().empty());
    EXPECT_FALSE(g.training_strategy);
}

TEST(NodeTest, FilterWithIdCopiesIdIntoLabelAndIsNotLocal) {
    Node n = Node::filter_with_id("scale", "Scaler");
    EXPECT_EQ(n.id, "scale");
    EXPECT_EQ(n.label, "scale");
    EXPECT_FALSE(n.target);
    ASSERT_TRUE(n.kind.is_filter());
    EXPECT_EQ(std::get<NodeKind::Filter>(n.kind.v).filter_id, "Scaler");
    EXPECT_FALSE(n.is_local());
    // Only the exact text "local" counts: case, surrounding spaces and other names each make the
    // node non-local.
    for (const char* t : {"Local", "local ", " local", "gpu", ""}) {
        n.target = t;
        EXPECT_FALSE(n.is_local()) << '"' << t << '"';
    }
    n.target = "local";
    EXPECT_TRUE(n.is_local());
}

}  // namespace
}  // namespace vorn
