/*
 * Compiles small graphs and checks the two things that come out: the plan, compared as the text
 * that shape() renders, and the diagnostics in their order. Graphs come from make_graph, or are
 * put together by hand where a node kind or an edge label matters, and FakeRegistry supplies the
 * filter metadata that the warnings depend on. Whole-graph tests go through compiler::compile,
 * while a few construct a Compiler and ask plan_for_node about one node. Each test sets up its own
 * graph and registry, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "compiler/fakes.hpp"
#include "compiler/plan_shape.hpp"
#include "vorn/compiler/compiler.hpp"

namespace vorn {
namespace {

using testing::FakeRegistry;
using testing::make_graph;
using testing::shape;

std::string gradient_text(const char* id, const char* kind) {
    return std::string("gradient flow interrupted at `") + id + "` (" + kind +
           "). Gradients from upstream will not reach downstream filters through this node.";
}

// Keeps order and duplicates, so a comparison checks which nodes are warned about, how often and
// in what sequence.
std::vector<std::string> warned_nodes(const CompileResult& r) {
    std::vector<std::string> ids;
    for (const auto& d : r.diagnostics) ids.push_back(d.node_id);
    return ids;
}

TEST(CompilerTest, EmptyGraphCompilesToEmptyWithoutDiagnostics) {
    FakeRegistry reg;
    auto r = compiler::compile(Graph{}, reg, CompileMode::Inference);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(shape(r->plan), "Empty");
    EXPECT_TRUE(r->diagnostics.empty());
}

// A node's level is the length of the longest path leading to it. A level with one node becomes a
// bare Execute, a wider one a Parallel, and two or more levels are wrapped in a Sequence. In the
// diamond a is level 0, b and c are level 1 and d is level 2.
TEST(CompilerTest, FirstPlanFollowsDepthLevels) {
    struct Case {
        const char* name;
        Graph graph;
        const char* expected;
    };
    // The text comparison also pins the order inside each Parallel, which need not be insertion
    // order: the unconnected nodes a, b, c come out as c, b, a. In the longest-path case c has a
    // direct edge from a, yet it lands on level 2 through b. A doubled edge does not plan its
    // target twice.
    std::vector<Case> cases = {
        {"one node", make_graph({"a"}, {}), "Execute a"},
        {"chain", make_graph({"a", "b", "c"}, {"a>b", "b>c"}), "Sequence[Execute a, Execute b, Execute c]"},
        {"diamond", make_graph({"a", "b", "c", "d"}, {"a>b", "a>c", "b>d", "c>d"}),
         "Sequence[Execute a, Parallel[Execute b, Execute c], Execute d]"},
        {"fan-out", make_graph({"r", "x", "y", "z"}, {"r>z", "r>x", "r>y"}),
         "Sequence[Execute r, Parallel[Execute x, Execute y, Execute z]]"},
        {"fan-in", make_graph({"p", "q", "j"}, {"p>j", "q>j"}),
         "Sequence[Parallel[Execute q, Execute p], Execute j]"},
        {"independent nodes", make_graph({"a", "b", "c"}, {}), "Parallel[Execute c, Execute b, Execute a]"},
        {"level is the longest path", make_graph({"a", "b", "c"}, {"a>b", "b>c", "a>c"}),
         "Sequence[Execute a, Execute b, Execute c]"},
        {"double edge", make_graph({"a", "b"}, {"a>b", "a>b"}), "Sequence[Execute a, Execute b]"},
    };
    // The registry stays empty because the plan's form needs no metadata here.
    FakeRegistry reg;
    for (const auto& c : cases) {
        auto r = compiler::compile(c.graph, reg, CompileMode::NoCache);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        EXPECT_EQ(shape(r->plan), c.expected) << c.name;
    }
}

// In a chain only the first node of each non-differentiable run is warned about, since the flow is
// already cut for those after it. With flags true, false, true, false the runs start at b and d;
// with false, false, true, true only a is named.
TEST(CompilerTest, GradientWarningsFollowTopologicalOrder) {
    struct Case {
        const char* name;
        // Its length also sets the number of nodes, so it may hold at most four flags, one for
        // each id below.
        std::vector<bool> differentiable;  // for a, b, c, d of a chain
        std::vector<std::string> warned;
    };
    std::vector<Case> cases = {
        {"none differentiable", {false, false, false}, {"a"}},
        {"all differentiable", {true, true, true}, {}},
        {"alternating", {true, false, true, false}, {"b", "d"}},
        {"differentiable tail", {false, false, true, true}, {"a"}},
    };
    for (const auto& c : cases) {
        FakeRegistry reg;
        std::vector<std::string_view> ids = {"a", "b", "c", "d"};
        Graph g;
        for (std::size_t i = 0; i < c.differentiable.size(); ++i) {
            g.add_node(Node::filter_with_id(ids[i], "f"));
            reg.add(std::string(ids[i]), c.differentiable[i]);
            // The first node has no predecessor to link from. All edges share the id "e", which
            // the compiler accepts.
            if (i > 0) g.add_edge(Edge{"e", std::string(ids[i - 1]), std::string(ids[i]), std::nullopt, false});
        }
        auto r = compiler::compile(g, reg, CompileMode::NoCache);
        ASSERT_TRUE(r);
        EXPECT_EQ(warned_nodes(*r), c.warned) << c.name;
    }
}

TEST(CompilerTest, OneNodeWarningCarriesKindAndDebugForm) {
    FakeRegistry reg;
    // Everything but the kind equals the fake's defaults, so the word Trainable in the message can
    // only come from the metadata.
    reg.add("a", false, true, FilterKind::Trainable);
    auto r = compiler::compile(make_graph({"a"}, {}), reg, CompileMode::Inference);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->diagnostics.size(), 1u);
    const Diagnostic& d = r->diagnostics[0];
    EXPECT_EQ(d.node_id, "a");
    EXPECT_EQ(d.level, DiagnosticLevel::Warning);
    EXPECT_EQ(d.message, gradient_text("a", "Trainable"));
    EXPECT_EQ(d.debug(), "Diagnostic { node_id: \"a\", level: Warning, message: \"" + gradient_text("a", "Trainable") +
                             "\" }");
}

TEST(CompilerTest, DiagnosticDebugFormEscapesItsTexts) {
    // The explicit length 3 keeps the zero byte and the y; built from the bare literal, the string
    // would end after x.
    Diagnostic d{"q\"\\\t\n\r", DiagnosticLevel::Info, std::string("x\0y", 3)};
    EXPECT_EQ(d.debug(), "Diagnostic { node_id: \"q\\\"\\\\\\t\\n\\r\", level: Info, message: \"x\\0y\" }");
    // Other non-printable characters by code point; printable non-ASCII as it is.
    Diagnostic other{"\x01\x7f", DiagnosticLevel::Warning, "caf\u00e9 \u2192"};
    EXPECT_EQ(other.debug(),
              "Diagnostic { node_id: \"\\u{1}\\u{7f}\", level: Warning, message: \"caf\u00e9 \u2192\" }");
}

// Missing metadata is not read as non-differentiable: a and c are unknown to the registry and stay
// silent, whereas a node registered with false would warn.
TEST(CompilerTest, NodesWithoutMetadataDrawNoGradientWarning) {
    FakeRegistry reg;
    reg.add("b", true);
    auto r = compiler::compile(make_graph({"a", "b", "c"}, {"a>b", "b>c"}), reg, CompileMode::NoCache);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->diagnostics.empty());
}

// Takes the type first although Schema stores the shape first. A nullopt shape leaves the shape
// open.
Schema schema(DataType t, std::optional<std::vector<Dimension>> shape) { return Schema{std::move(shape), t}; }

TEST(CompilerTest, SchemaMismatchWarnsOnTheConsumerOncePerEdge) {
    FakeRegistry reg;
    // Both are differentiable so that no gradient warning joins the two schema warnings counted
    // below.
    reg.add("a", true).add("b", true);
    reg.metas["a"].output_schema = schema(DataType::F64, std::vector{Dimension::fixed(3)});
    reg.metas["b"].input_schema = schema(DataType::F64, std::vector{Dimension::fixed(4)});
    auto r = compiler::compile(make_graph({"a", "b"}, {"a>b", "a>b"}), reg, CompileMode::NoCache);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->diagnostics.size(), 2u);
    for (const auto& d : r->diagnostics) {
        EXPECT_EQ(d.node_id, "b");
        EXPECT_EQ(d.message, "schema mismatch: `a` outputs f64[3] but `b` expects f64[4]");
    }
}

// An output without a shape fits a consumer that wants four elements, as long as the element types
// agree.
TEST(CompilerTest, OpenShapeWithSameTypeIsCompatible) {
    FakeRegistry reg;
    reg.add("a", true).add("b", true);
    reg.metas["a"].output_schema = schema(DataType::F64, std::nullopt);
    reg.metas["b"].input_schema = schema(DataType::F64, std::vector{Dimension::fixed(4)});
    auto r = compiler::compile(make_graph({"a", "b"}, {"a>b"}), reg, CompileMode::NoCache);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->diagnostics.empty());
}

// By topological order b would precede c, but the gradient warnings for the whole graph are listed
// before the schema ones. Both shapes are open here, so the F32 to F64 type difference alone
// triggers the warning on b.
TEST(CompilerTest, GradientWarningsComeBeforeSchemaWarnings) {
    FakeRegistry reg;
    reg.add("a", true).add("b", true).add("c", false);
    reg.metas["a"].output_schema = schema(DataType::F32, std::nullopt);
    reg.metas["b"].input_schema = schema(DataType::F64, std::nullopt);
    auto r = compiler::compile(make_graph({"a", "b", "c"}, {"a>b", "b>c"}), reg, CompileMode::NoCache);
    ASSERT_TRUE(r);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(warned_nodes(*r), (std::vector<std::string>{"c", "b"}));
}

TEST(CompilerTest, InvalidGraphsFailWithoutPlanOrDiagnostics) {
    struct Case {
        const char* name;
        Graph graph;
        std::string message;
    };
    // make_graph accepts all three graphs, so it is compile that has to reject them. The
    // missing-endpoint error names x, the absent end of the edge.
    std::vector<Case> cases = {
        {"duplicate id", make_graph({"a", "a"}, {}), VornError::compilation("duplicate node id: `a`").message()},
        {"missing endpoint", make_graph({"a"}, {"a>x"}), VornError::node_not_found("x").message()},
        {"cycle", make_graph({"a", "b"}, {"a>b", "b>a"}), VornError::cycle_detected().message()},
    };
    FakeRegistry reg;
    reg.add("a").add("b");
    for (const auto& c : cases) {
        auto r = compiler::compile(c.graph, reg, CompileMode::Inference);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
}

Graph graph_with_kinds() {
    // l (loop, max 3) -> x; b (branch) -> y labelled "yes", b -> z unlabelled.
    Graph g = make_graph({"x", "y", "z"}, {});
    g.add_node(Node{"l", "l", std::nullopt, NodeKind{NodeKind::Loop{3}}});
    g.add_node(Node{"b", "b", std::nullopt, NodeKind{NodeKind::Branch{}}});
    g.add_edge(Edge{"e0", "l", "x", std::nullopt, false});
    g.add_edge(Edge{"e1", "b", "y", "yes", false});
    g.add_edge(Edge{"e2", "b", "z", std::nullopt, false});
    return g;
}

// l and b have no predecessors and form level 0, while x, y and z form level 1. Each successor
// therefore appears twice, once inside its Loop or Branch and once on its own level. The
// unlabelled edge to z takes the target's id as its arm name.
TEST(CompilerTest, LoopAndBranchSuccessorsArePlannedInsideAndAtTheirOwnLevel) {
    FakeRegistry reg;
    auto r = compiler::compile(graph_with_kinds(), reg, CompileMode::NoCache);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(shape(r->plan),
              "Sequence[Parallel[Loop(l, Execute x, max 3), Branch(b, yes: Execute y, z: Execute z)], "
              "Parallel[Execute x, Execute y, Execute z]]");
}

TEST(CompilerTest, LoopBodyOfSeveralSuccessorsIsParallelAndOfNoneIsEmpty) {
    Graph g = make_graph({"x", "y"}, {});
    g.add_node(Node{"l", "l", std::nullopt, NodeKind{NodeKind::Loop{}}});
    g.add_node(Node{"m", "m", std::nullopt, NodeKind{NodeKind::Loop{}}});
    g.add_edge(Edge{"e0", "l", "y", std::nullopt, false});
    g.add_edge(Edge{"e1", "l", "x", std::nullopt, false});
    FakeRegistry reg;
    Compiler c(g, reg, CompileMode::NoCache);
    EXPECT_EQ(shape(c.plan_for_node("l")), "Loop(l, Parallel[Execute y, Execute x])");
    EXPECT_EQ(shape(c.plan_for_node("m")), "Loop(m, Empty)");
    // An id that the graph does not contain yields a plain Execute, not an error.
    EXPECT_EQ(shape(c.plan_for_node("nowhere")), "Execute nowhere");
}

// The inner graph of s is flattened to a Composite of its ids in execution order. The one of t has
// a cycle and cannot be compiled, so t becomes a plain Execute and the failure leaves no
// diagnostic.
TEST(CompilerTest, SubgraphCompilesInPlaceAndFallsBackToExecuteOnFailure) {
    auto inner = std::make_shared<Graph>(make_graph({"p", "q"}, {"p>q"}));
    auto broken = std::make_shared<Graph>(make_graph({"p", "q"}, {"p>q", "q>p"}));
    Graph g = make_graph({"a"}, {});
    g.add_node(Node{"s", "s", std::nullopt, NodeKind{NodeKind::Subgraph{inner}}});
    g.add_node(Node{"t", "t", std::nullopt, NodeKind{NodeKind::Subgraph{broken}}});
    FakeRegistry reg;
    reg.add("p", true).add("q", true);
    Compiler c(g, reg, CompileMode::Inference);
    EXPECT_EQ(shape(c.plan_for_node("s")), "Composite[p, q]");
    EXPECT_EQ(shape(c.plan_for_node("t")), "Execute t");
    EXPECT_TRUE(c.diagnostics().empty());
}

}  // namespace
}  // namespace vorn
