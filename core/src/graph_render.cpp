// The three renderings of a graph: a tree text in topological order, a
// Mermaid flowchart and a Graphviz digraph, both in insertion order.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorn/core/graph.hpp"

namespace vorn {

namespace {

constexpr std::string_view kTee = "\u251c\u2500\u2500 ";     // ├──
constexpr std::string_view kCorner = "\u2514\u2500\u2500 ";  // └──
constexpr std::string_view kFrom = " \u2190 ";               // ←

// DOT reads `\"` and `\\` inside a quoted id; without them a quote in an id or
// label would end the string early and make the output unreadable.
void append_dot_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

const char* dot_shape(const NodeKind& k) {
    switch (k.v.index()) {
        case 0: return "box";
        case 1: return "doubleoctagon";
        case 2: return "ellipse";
        default: return "diamond";
    }
}

}  // namespace

std::string Graph::to_text() const {
    std::vector<std::string_view> order;
    if (auto sorted = topological_sort()) order = std::move(*sorted);

    std::string out = "Graph (" + std::to_string(nodes.size()) + " nodes, " + std::to_string(edges.size()) + " edges)\n";
    if (order.empty() || nodes.empty()) return out;

    // The first node of each id and the sources entering each id, in edge
    // order, gathered once: looking each node up and scanning every edge for
    // its predecessors would make a large graph's text take quadratic time.
    std::unordered_map<std::string_view, const Node*> first_node;
    first_node.reserve(nodes.size());
    for (const Node& n : nodes) first_node.try_emplace(n.id, &n);
    std::unordered_map<std::string_view, std::vector<std::string_view>> sources;
    for (const Edge& e : edges) sources[e.target].emplace_back(e.source);

    for (std::size_t i = 0; i < order.size(); ++i) {
        auto found = first_node.find(order[i]);
        if (found == first_node.end()) continue;
        const Node* n = found->second;
        out += i + 1 == order.size() ? kCorner : kTee;
        out += n->id;
        if (const auto* f = std::get_if<NodeKind::Filter>(&n->kind.v)) {
            if (f->filter_id != n->id) out += " (" + f->filter_id + ")";
        } else if (const auto* s = std::get_if<NodeKind::Subgraph>(&n->kind.v)) {
            out += " [subgraph: " + std::to_string(s->graph ? s->graph->nodes.size() : 0) + " nodes]";
        } else if (const auto* l = std::get_if<NodeKind::Loop>(&n->kind.v)) {
            out += l->max_iterations ? " [loop max=" + std::to_string(*l->max_iterations) + "]" : " [loop]";
        } else {
            out += " [branch]";
        }
        if (auto preds = sources.find(n->id); preds != sources.end()) {
            out += kFrom;
            for (std::size_t p = 0; p < preds->second.size(); ++p) {
                if (p) out += ", ";
                out += preds->second[p];
            }
        }
        out += '\n';
    }
    return out;
}

std::string Graph::to_mermaid() const {
    std::string out = "graph LR\n";
    for (const Node& n : nodes) {
        out += "    " + n.id;
        if (std::get_if<NodeKind::Filter>(&n.kind.v)) {
            out += "[" + n.label + "]";
        } else if (std::get_if<NodeKind::Subgraph>(&n.kind.v)) {
            out += "[[" + n.label + "]]";
        } else if (const auto* l = std::get_if<NodeKind::Loop>(&n.kind.v)) {
            out += "((" + n.label;
            if (l->max_iterations) out += " (max " + std::to_string(*l->max_iterations) + ")";
            out += "))";
        } else {
            out += "{{" + n.label + "}}";
        }
        out += '\n';
    }
    for (const Edge& e : edges) {
        const char* arrow = e.dashed ? "-.->" : "-->";
        out += "    " + e.source + " " + arrow;
        if (e.label) out += "|" + *e.label + "|";
        out += " " + e.target + "\n";
    }
    return out;
}

std::string Graph::to_graphviz() const {
    std::string out = "digraph G {\n    rankdir=LR;\n";
    for (const Node& n : nodes) {
        out += "    ";
        append_dot_quoted(out, n.id);
        out += " [label=";
        append_dot_quoted(out, n.label);
        out += " shape=";
        out += dot_shape(n.kind);
        out += "];\n";
    }
    for (const Edge& e : edges) {
        out += "    ";
        append_dot_quoted(out, e.source);
        out += " -> ";
        append_dot_quoted(out, e.target);
        if (e.label) {
            out += " [label=";
            append_dot_quoted(out, *e.label);
            out += "]";
        } else if (e.dashed) {
            out += " [style=dashed]";
        }
        out += ";\n";
    }
    out += "}\n";
    return out;
}

}  // namespace vorn
