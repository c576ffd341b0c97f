// The pipeline graph: nodes and edges in insertion order. Adding checks
// nothing; `validate` rejects repeated ids, dangling edges and cycles, and
// `topological_sort` orders nodes with a fixed, byte-wise tie-break.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vorn/core/error.hpp"
#include "vorn/core/string_hash.hpp"

namespace vorn {

class Graph;

// Carried by a graph, set and read by nothing.
struct TrainingStrategy {};

struct NodeKind {
    struct Filter {
        std::string filter_id;
    };
    struct Subgraph {
        // Immutable once attached, so copies of the node may share it safely.
        std::shared_ptr<const Graph> graph;
    };
    struct Loop {
        std::optional<std::uint64_t> max_iterations;
    };
    struct Branch {};

    std::variant<Filter, Subgraph, Loop, Branch> v;

    bool is_filter() const { return v.index() == 0; }
    bool is_subgraph() const { return v.index() == 1; }
};

struct Node {
    std::string id;
    std::string label;
    std::optional<std::string> target;  // placement hint: a worker tag or "local"
    NodeKind kind;

    static Node filter_with_id(std::string_view id, std::string_view filter_id);
    bool is_local() const { return target && *target == "local"; }
};

struct Edge {
    std::string id;
    std::string source;
    std::string target;
    std::optional<std::string> label;
    bool dashed = false;
};

class Graph {
public:
    std::optional<TrainingStrategy> training_strategy;
    std::vector<Node> nodes;
    std::vector<Edge> edges;

    // Appends the node and indexes its id (the first node of an id keeps it).
    void add_node(Node node);
    void add_edge(Edge edge) { edges.push_back(std::move(edge)); }

    // The first node with this id: a hash lookup while every node came in
    // through add_node, else a scan of `nodes`.
    const Node* node(std::string_view id) const;
    // Views into the graph's own ids, in edge order, duplicates kept.
    std::vector<std::string_view> successors(std::string_view id) const;
    std::vector<std::string_view> predecessors(std::string_view id) const;
    // Nodes entered (left) by no edge, in node order.
    std::vector<std::string_view> roots() const;
    std::vector<std::string_view> leaves() const;

    Result<std::vector<std::string_view>> topological_sort() const;
    Status validate() const;

    // Renderings: a tree text in topological order, a Mermaid flowchart, a DOT digraph.
    std::string to_text() const;
    std::string to_mermaid() const;
    std::string to_graphviz() const;

private:
    // Position of the first node of each id among nodes[0, indexed_). Code
    // that adds or removes nodes directly leaves it behind; node() then scans
    // until add_node indexes afresh. (An id changed in place is not seen.)
    std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> first_of_;
    std::size_t indexed_ = 0;
};

}  // namespace vorn
