/*
 * Pins the three renderings of a Graph: the text tree, Mermaid and Graphviz DOT. The tree depends
 * on a topological sort and shrinks to its header when that fails, while the two diagram forms
 * walk nodes and edges as they were added. Most tests compare with texts written by hand; the
 * random one compares to_text with plain_tree, a slow and simple second implementation built on
 * the graph's own queries.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "vorn/core/graph.hpp"

namespace vorn {
namespace {

// Every edge gets the same id "e", which is harmless here because none of the expected texts
// contains an edge id.
Edge edge(std::string source, std::string target, std::optional<std::string> label = std::nullopt,
          bool dashed = false) {
    return Edge{"e", std::move(source), std::move(target), std::move(label), dashed};
}

// Uses the id as the label too, and takes the kind directly, for nodes that are not filters.
Node node_of(std::string id, NodeKind kind) { return Node{id, id, std::nullopt, std::move(kind)}; }

TEST(GraphTextTest, EmptyGraphIsTheHeaderAlone) {
    Graph g;
    EXPECT_EQ(g.to_text(), "Graph (0 nodes, 0 edges)\n");
    EXPECT_EQ(g.to_mermaid(), "graph LR\n");
    EXPECT_EQ(g.to_graphviz(), "digraph G {\n    rankdir=LR;\n}\n");
}

TEST(GraphTextTest, TreeFollowsTopologicalOrderWithPredecessors) {
    Graph g;
    for (const char* id : {"x", "y", "m"}) g.add_node(Node::filter_with_id(id, id));
    g.add_node(Node::filter_with_id("scale", "Scaler"));
    g.add_edge(edge("x", "m"));
    g.add_edge(edge("y", "m"));
    g.add_edge(edge("m", "scale"));
    g.add_edge(edge("m", "scale"));
    // Nodes that are ready together come in descending id order, hence y before x although x was
    // added first. Predecessors are listed once per edge, so the doubled edge gives "m, m". A
    // filter id is shown in parentheses only where it differs from the node id.
    EXPECT_EQ(g.to_text(),
              "Graph (4 nodes, 4 edges)\n"
              "\u251c\u2500\u2500 y\n"
              "\u251c\u2500\u2500 x\n"
              "\u251c\u2500\u2500 m \u2190 x, y\n"
              "\u2514\u2500\u2500 scale (Scaler) \u2190 m, m\n");
}

TEST(GraphTextTest, SingleNodeAndNodesWithoutEdges) {
    Graph one;
    one.add_node(Node::filter_with_id("scale", "scale"));
    EXPECT_EQ(one.to_text(), "Graph (1 nodes, 0 edges)\n\u2514\u2500\u2500 scale\n");

    Graph three;
    for (const char* id : {"a", "b", "c"}) three.add_node(Node::filter_with_id(id, id));
    EXPECT_EQ(three.to_text(),
              "Graph (3 nodes, 0 edges)\n\u251c\u2500\u2500 c\n\u251c\u2500\u2500 b\n\u2514\u2500\u2500 a\n");
}

TEST(GraphTextTest, FailedOrderingLeavesOnlyTheHeader) {
    // A cycle, a repeated id and an edge to a missing node each make the ordering fail. The header
    // still counts all nodes and edges, so the cycle gives "2 nodes, 2 edges" with no rows.
    Graph g;
    g.add_node(Node::filter_with_id("a", "a"));
    g.add_node(Node::filter_with_id("b", "b"));
    g.add_edge(edge("a", "b"));
    g.add_edge(edge("b", "a"));
    EXPECT_EQ(g.to_text(), "Graph (2 nodes, 2 edges)\n");
    // The other two renderings never order the graph.
    EXPECT_EQ(g.to_mermaid(), "graph LR\n    a[a]\n    b[b]\n    a --> b\n    b --> a\n");

    Graph repeated;
    repeated.add_node(Node::filter_with_id("a", "a"));
    repeated.add_node(Node::filter_with_id("a", "a"));
    EXPECT_EQ(repeated.to_text(), "Graph (2 nodes, 0 edges)\n");
    EXPECT_EQ(repeated.to_graphviz(),
              "digraph G {\n    rankdir=LR;\n    \"a\" [label=\"a\" shape=box];\n"
              "    \"a\" [label=\"a\" shape=box];\n}\n");

    Graph dangling;
    dangling.add_node(Node::filter_with_id("a", "a"));
    dangling.add_edge(edge("a", "x"));
    EXPECT_EQ(dangling.to_text(), "Graph (1 nodes, 1 edges)\n");
    // The edge is still written although "x" has no node line; DOT creates such a node by itself.
    EXPECT_EQ(dangling.to_graphviz(),
              "digraph G {\n    rankdir=LR;\n    \"a\" [label=\"a\" shape=box];\n    \"a\" -> \"x\";\n}\n");
}

TEST(GraphTextTest, EveryNodeKindHasItsDetail) {
    // The subgraph detail counts the nodes of this inner graph; their ids appear in none of the
    // renderings.
    auto inner = std::make_shared<Graph>();
    inner->add_node(Node::filter_with_id("i1", "i1"));
    inner->add_node(Node::filter_with_id("i2", "i2"));
    Graph g;
    g.add_node(node_of("s", NodeKind{NodeKind::Subgraph{inner}}));
    g.add_node(node_of("l", NodeKind{NodeKind::Loop{7}}));
    // A loop without a maximum drops the number: [loop] against [loop max=7] in the tree, and no
    // "(max 7)" in Mermaid. DOT draws both the same.
    g.add_node(node_of("k", NodeKind{NodeKind::Loop{}}));
    g.add_node(node_of("b", NodeKind{NodeKind::Branch{}}));
    EXPECT_EQ(g.to_text(),
              "Graph (4 nodes, 0 edges)\n"
              "\u251c\u2500\u2500 s [subgraph: 2 nodes]\n"
              "\u251c\u2500\u2500 l [loop max=7]\n"
              "\u251c\u2500\u2500 k [loop]\n"
              "\u2514\u2500\u2500 b [branch]\n");
    EXPECT_EQ(g.to_mermaid(),
              "graph LR\n"
              "    s[[s]]\n"
              "    l((l (max 7)))\n"
              "    k((k))\n"
              "    b{{b}}\n");
    EXPECT_EQ(g.to_graphviz(),
              "digraph G {\n"
              "    rankdir=LR;\n"
              "    \"s\" [label=\"s\" shape=doubleoctagon];\n"
              "    \"l\" [label=\"l\" shape=ellipse];\n"
              "    \"k\" [label=\"k\" shape=ellipse];\n"
              "    \"b\" [label=\"b\" shape=diamond];\n"
              "}\n");
}

// The tree as its definition reads it: the first node of each id in the
// order, its predecessors by Graph::predecessors.
std::string plain_tree(const Graph& g) {
    std::string out = "Graph (" + std::to_string(g.nodes.size()) + " nodes, " + std::to_string(g.edges.size()) +
                      " edges)\n";
    auto order = g.topological_sort();
    // Without an order there is nothing to list, which matches the header-only result of to_text.
    if (!order) return out;
    for (std::size_t i = 0; i < order->size(); ++i) {
        const Node* n = g.node((*order)[i]);
        if (!n) continue;
        // The closing corner belongs to the last position of the order, so the index is compared
        // with the size of the order.
        out += i + 1 == order->size() ? "\u2514\u2500\u2500 " : "\u251c\u2500\u2500 ";
        out += n->id;
        // std::get throws for another kind of node, so this helper suits only graphs made of
        // filter nodes, as the random test builds them.
        const auto& f = std::get<NodeKind::Filter>(n->kind.v);
        if (f.filter_id != n->id) out += " (" + f.filter_id + ")";
        auto preds = g.predecessors(n->id);
        // The first predecessor is preceded by the arrow and later ones by a comma; a node without
        // predecessors gets neither.
        for (std::size_t p = 0; p < preds.size(); ++p) out += (p ? ", " : " \u2190 ") + std::string(preds[p]);
        out += "\n";
    }
    return out;
}

// Random graphs of short ids with repeated edges, and some with cycles,
// repeated ids or edges to missing nodes.
TEST(GraphTextTest, TreeMatchesThePlainReadingOnRandomGraphs) {
    // std::mt19937 yields the same sequence for a given seed, so a failing round can be repeated
    // from its number.
    std::mt19937 rng(5);
    for (int round = 0; round < 1000; ++round) {
        Graph g;
        const int n = static_cast<int>(rng() % 10);
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) {
            // Up to nine ids are drawn from the twelve letters a to l, so repeats occur in rounds
            // without faults too; both sides then give just the header.
            ids.push_back(std::string(1, static_cast<char>('a' + rng() % 12)));
            // "F" can never equal a lower-case id, so rows with and without the parentheses both
            // occur.
            g.add_node(Node::filter_with_id(ids.back(), rng() % 2 ? ids.back() : "F"));
        }
        const bool faults = round % 3 == 0;
        // m lies between 0 and 2n. With no nodes it is 0, and the body never reaches rng() % n
        // with n = 0.
        for (int k = 0, m = n == 0 ? 0 : static_cast<int>(rng() % (2 * n + 1)); k < m; ++k) {
            int s = static_cast<int>(rng() % n), t = static_cast<int>(rng() % n);
            // Keeping only edges from a lower to a higher index rules out cycles as long as the
            // ids are distinct. In fault rounds edges may run either way, or from a node to
            // itself.
            if (!faults && s >= t) continue;
            // In fault rounds about one edge in ten points to "zz", which cannot exist because ids
            // have one letter.
            g.add_edge(edge(ids[s], faults && rng() % 10 == 0 ? "zz" : ids[t]));
        }
        EXPECT_EQ(g.to_text(), plain_tree(g)) << "round " << round;
    }
}

TEST(GraphDiagramTest, NodesInInsertionOrderAndEdgeStyles) {
    Graph g;
    g.add_node(Node::filter_with_id("z", "z"));
    g.add_node(Node::filter_with_id("a", "a"));
    // With a label unlike the id, the expected texts show that node lines carry the label while
    // edges keep referring to the id.
    g.nodes[1].label = "Alpha";
    g.add_edge(edge("z", "a"));
    g.add_edge(edge("z", "a", "yes"));
    g.add_edge(edge("z", "a", std::nullopt, true));
    g.add_edge(edge("z", "a", "no", true));
    // The four edges cover label and dashing in each combination: dashing changes the arrow from
    // --> to -.->, and a label follows it between bars.
    EXPECT_EQ(g.to_mermaid(),
              "graph LR\n"
              "    z[z]\n"
              "    a[Alpha]\n"
              "    z --> a\n"
              "    z -->|yes| a\n"
              "    z -.-> a\n"
              "    z -.->|no| a\n");
    EXPECT_EQ(g.to_graphviz(),
              "digraph G {\n"
              "    rankdir=LR;\n"
              "    \"z\" [label=\"z\" shape=box];\n"
              "    \"a\" [label=\"Alpha\" shape=box];\n"
              "    \"z\" -> \"a\";\n"
              "    \"z\" -> \"a\" [label=\"yes\"];\n"
              "    \"z\" -> \"a\" [style=dashed];\n"
              "    \"z\" -> \"a\" [label=\"no\"];\n"
              "}\n");
}

// A quote or backslash inside a DOT string would otherwise end it early or
// swallow the closing quote, leaving a file no Graphviz tool can read.
TEST(GraphDiagramTest, DotEscapesQuotesAndBackslashesInIdsAndLabels) {
    Graph g;
    g.add_node(Node::filter_with_id("say \"hi\"", "f"));
    g.add_node(Node::filter_with_id("c:\\tmp", "f"));
    g.add_edge(edge("say \"hi\"", "c:\\tmp", "a\"b\\"));
    EXPECT_EQ(g.to_graphviz(),
              "digraph G {\n"
              "    rankdir=LR;\n"
              "    \"say \\\"hi\\\"\" [label=\"say \\\"hi\\\"\" shape=box];\n"
              "    \"c:\\\\tmp\" [label=\"c:\\\\tmp\" shape=box];\n"
              "    \"say \\\"hi\\\"\" -> \"c:\\\\tmp\" [label=\"a\\\"b\\\\\"];\n"
              "}\n");
    // The other renderings insert texts unchanged.
    EXPECT_NE(g.to_mermaid().find("say \"hi\"[say \"hi\"]"), std::string::npos);
}

}  // namespace
}  // namespace vorn
