#include "vorn/core/graph.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace vorn {

Node Node::filter_with_id(std::string_view id, std::string_view filter_id) {
    return Node{std::string(id), std::string(id), std::nullopt, NodeKind{NodeKind::Filter{std::string(filter_id)}}};
}

void Graph::add_node(Node node) {
    if (indexed_ != nodes.size()) {
        // `nodes` was changed directly: index it afresh.
        first_of_.clear();
        indexed_ = 0;
        for (; indexed_ < nodes.size(); ++indexed_) first_of_.try_emplace(nodes[indexed_].id, indexed_);
    }
    first_of_.try_emplace(node.id, nodes.size());
    nodes.push_back(std::move(node));
    ++indexed_;
}

const Node* Graph::node(std::string_view id) const {
    if (indexed_ == nodes.size()) {
        auto it = first_of_.find(id);
        if (it == first_of_.end()) return nullptr;
        // A node renamed in place after it was added no longer matches its entry.
        if (it->second < nodes.size() && nodes[it->second].id == id) return &nodes[it->second];
    }
    for (const Node& n : nodes)
        if (n.id == id) return &n;
    return nullptr;
}

std::vector<std::string_view> Graph::successors(std::string_view id) const {
    std::vector<std::string_view> out;
    for (const Edge& e : edges)
        if (e.source == id) out.emplace_back(e.target);
    return out;
}

std::vector<std::string_view> Graph::predecessors(std::string_view id) const {
    std::vector<std::string_view> out;
    for (const Edge& e : edges)
        if (e.target == id) out.emplace_back(e.source);
    return out;
}

std::vector<std::string_view> Graph::roots() const {
    std::unordered_set<std::string_view> entered;
    for (const Edge& e : edges) entered.insert(e.target);
    std::vector<std::string_view> out;
    for (const Node& n : nodes)
        if (!entered.contains(n.id)) out.emplace_back(n.id);
    return out;
}

std::vector<std::string_view> Graph::leaves() const {
    std::unordered_set<std::string_view> left;
    for (const Edge& e : edges) left.insert(e.source);
    std::vector<std::string_view> out;
    for (const Node& n : nodes)
        if (!left.contains(n.id)) out.emplace_back(n.id);
    return out;
}

// In-degree ordering with a stack of ready ids. Start nodes leave the stack
// greatest first; the successors freed by a node are pushed so that the
// smallest of them is taken next, ahead of anything that was ready before.
// The order is part of the contract: plans, renderings and fit order follow it.
Result<std::vector<std::string_view>> Graph::topological_sort() const {
    std::unordered_map<std::string_view, std::size_t> in_degree;
    in_degree.reserve(nodes.size());
    for (const Node& n : nodes) in_degree.try_emplace(n.id, 0);
    // An edge into a missing node creates its entry, so that node can enter the
    // order, whose length then no longer matches the node list.
    for (const Edge& e : edges) ++in_degree[e.target];

    // Outgoing edges per source, in edge order, so that each taken node frees
    // its successors without a scan of every edge.
    std::unordered_map<std::string_view, std::vector<std::string_view>> successors;
    successors.reserve(in_degree.size());
    for (const Edge& e : edges) successors[e.source].push_back(e.target);

    std::vector<std::string_view> ready;
    for (const auto& [id, count] : in_degree)
        if (count == 0) ready.push_back(id);
    std::sort(ready.begin(), ready.end());

    std::vector<std::string_view> order;
    order.reserve(in_degree.size());
    std::vector<std::string_view> freed;
    while (!ready.empty()) {
        std::string_view id = ready.back();
        ready.pop_back();
        order.push_back(id);
        freed.clear();
        if (auto out = successors.find(id); out != successors.end()) {
            for (std::string_view target : out->second) {
                auto it = in_degree.find(target);
                if (--it->second == 0) freed.push_back(it->first);
            }
        }
        std::sort(freed.begin(), freed.end());
        ready.insert(ready.end(), freed.rbegin(), freed.rend());
    }
    if (order.size() != nodes.size()) return std::unexpected(VornError::cycle_detected());
    return order;
}

Status Graph::validate() const {
    std::unordered_set<std::string_view> ids;
    ids.reserve(nodes.size());
    for (const Node& n : nodes)
        if (!ids.insert(n.id).second)
            return std::unexpected(VornError::compilation("duplicate node id: `" + n.id + "`"));
    for (const Edge& e : edges) {
        if (!ids.contains(e.source)) return std::unexpected(VornError::node_not_found(e.source));
        if (!ids.contains(e.target)) return std::unexpected(VornError::node_not_found(e.target));
    }
    VORN_CHECK(topological_sort());
    for (const Node& n : nodes) {
        if (const auto* sub = std::get_if<NodeKind::Subgraph>(&n.kind.v); sub && sub->graph)
            VORN_CHECK(sub->graph->validate());
    }
    return {};
}

}  // namespace vorn
