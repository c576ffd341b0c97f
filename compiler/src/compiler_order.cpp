// Validation and topological order for the compiler, over the adjacency index
// built once per compile. Same checks, errors and order as Graph::validate
// followed by Graph::topological_sort, but each node's outgoing edges are
// visited once instead of scanning every edge for every node taken, so a
// compile stays linear in nodes and edges.
#include <algorithm>
#include <unordered_set>

#include "vorn/compiler/compiler.hpp"

namespace vorn {

Result<std::vector<std::string_view>> Compiler::validate_and_order() const {
    std::unordered_set<std::string_view> ids;
    ids.reserve(graph_.nodes.size());
    for (const Node& n : graph_.nodes) {
        if (!ids.insert(n.id).second) {
            return std::unexpected(VornError::compilation("duplicate node id: `" + n.id + "`"));
        }
    }
    for (const Edge& e : graph_.edges) {
        if (!ids.contains(e.source)) return std::unexpected(VornError::node_not_found(e.source));
        if (!ids.contains(e.target)) return std::unexpected(VornError::node_not_found(e.target));
    }

    // Ids are unique and every endpoint is a node from here on.
    std::unordered_map<std::string_view, std::size_t> in_degree;
    in_degree.reserve(graph_.nodes.size());
    for (const Node& n : graph_.nodes) in_degree.emplace(n.id, 0);
    for (const Edge& e : graph_.edges) ++in_degree[e.target];

    std::vector<std::string_view> ready;
    for (const Node& n : graph_.nodes) {
        if (in_degree[n.id] == 0) ready.push_back(n.id);
    }
    std::sort(ready.begin(), ready.end());

    // Independent start nodes come out greatest first; the successors a node
    // frees are taken next, smallest first, before anything ready earlier.
    std::vector<std::string_view> order;
    order.reserve(graph_.nodes.size());
    std::vector<std::string_view> freed;
    while (!ready.empty()) {
        std::string_view id = ready.back();
        ready.pop_back();
        order.push_back(id);
        freed.clear();
        if (const Adjacency* adj = adjacency(id)) {
            for (std::string_view target : adj->successors) {
                if (--in_degree[target] == 0) freed.push_back(target);
            }
        }
        std::sort(freed.begin(), freed.end());
        ready.insert(ready.end(), freed.rbegin(), freed.rend());
    }
    if (order.size() != graph_.nodes.size()) return std::unexpected(VornError::cycle_detected());

    for (const Node& n : graph_.nodes) {
        if (const auto* sub = std::get_if<NodeKind::Subgraph>(&n.kind.v); sub && sub->graph) {
            VORN_CHECK(sub->graph->validate());
        }
    }
    return order;
}

}  // namespace vorn
