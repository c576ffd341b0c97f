/*
 * Holds Compiler::validate_and_order to the same answer, order or error text, as Graph's own
 * validate followed by topological_sort. Random graphs cover the breadth, and two small graphs fix
 * the tie order and the error from a nested graph.
 */
#include <gtest/gtest.h>

#include <random>

#include "compiler/fakes.hpp"
#include "vorn/compiler/compiler.hpp"

namespace vorn {
namespace {

using testing::FakeRegistry;
using testing::make_graph;

// Random graphs of short ids (so that byte-order ties matter), some with
// cycles, repeated ids or dangling edges.
Graph random_graph(std::mt19937& rng, bool allow_faults) {
    std::uniform_int_distribution<int> nodes_d(0, 12);
    int n = nodes_d(rng);
    Graph g;
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
        std::string id = std::string(1, static_cast<char>('a' + rng() % 26));
        if (rng() % 3 == 0) id += std::to_string(rng() % 10);
        ids.push_back(id);
        g.add_node(Node::filter_with_id(id, "f"));
    }
    if (n == 0) return g;
    std::uniform_int_distribution<int> pick(0, n - 1);
    int edges = static_cast<int>(rng() % (2 * n + 1));
    for (int k = 0; k < edges; ++k) {
        int s = pick(rng), t = pick(rng);
        if (!allow_faults && s >= t) continue;  // forward edges only: acyclic
        std::string src = ids[s], dst = ids[t];
        // No generated id can be "zz", since ids are one letter with at most one digit after it,
        // so this edge always dangles.
        if (allow_faults && rng() % 15 == 0) dst = "zz";
        g.add_edge(Edge{"e", src, dst, std::nullopt, false});
    }
    return g;
}

// Flattens success and failure into one string, so a single comparison covers both. Each id is
// followed by a blank, the last one too.
std::string outcome(const Result<std::vector<std::string_view>>& r) {
    if (!r) return "error: " + r.error().message();
    std::string s;
    for (auto id : *r) s.append(id).push_back(' ');
    return s;
}

TEST(CompilerOrderTest, MatchesGraphValidateAndTopologicalSort) {
    std::mt19937 rng(7);
    FakeRegistry reg;
    // The seed is fixed, so a reported graph number can be reproduced. Odd rounds allow faulty
    // edges.
    for (int i = 0; i < 2000; ++i) {
        Graph g = random_graph(rng, i % 2 == 1);
        Result<std::vector<std::string_view>> expected = [&]() -> Result<std::vector<std::string_view>> {
            VORN_CHECK(g.validate());
            return g.topological_sort();
        }();
        EXPECT_EQ(outcome(Compiler(g, reg, CompileMode::NoCache).validate_and_order()), outcome(expected))
            << "graph " << i;
    }
}

TEST(CompilerOrderTest, FreedSuccessorsComeBeforeEarlierReadyNodes) {
    // x and y start ready and the greater, y, goes first. It frees w, which runs before x although
    // x was ready earlier; x then frees z.
    Graph g = make_graph({"w", "x", "y", "z"}, {"x>z", "y>w"});
    FakeRegistry reg;
    EXPECT_EQ(outcome(Compiler(g, reg, CompileMode::NoCache).validate_and_order()), "y w x z ");
}

TEST(CompilerOrderTest, InvalidSubgraphIsReportedAfterTheOuterChecks) {
    // The outer graph is sound, so the cycle reported can only be p's edge to itself.
    auto broken = std::make_shared<Graph>(make_graph({"p"}, {"p>p"}));
    Graph g = make_graph({"a"}, {});
    g.add_node(Node{"s", "s", std::nullopt, NodeKind{NodeKind::Subgraph{broken}}});
    FakeRegistry reg;
    EXPECT_EQ(outcome(Compiler(g, reg, CompileMode::NoCache).validate_and_order()),
              "error: " + VornError::cycle_detected().message());
}

}  // namespace
}  // namespace vorn
