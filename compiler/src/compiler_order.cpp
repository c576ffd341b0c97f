// Validation and topological order for the compiler, over the index built
// once per compile. Same checks, errors and order as Graph::validate followed
// by Graph::topological_sort, but each node's outgoing edges are visited once
// instead of scanning every edge for every node taken, so a compile stays
// linear in nodes and edges (apart from the sorts of the tie-break).
#include <algorithm>

#include "vorn/compiler/compiler.hpp"

namespace vorn {

Result<std::vector<std::uint32_t>> Compiler::order() const {
    if (first_repeat_ != SIZE_MAX) {
        return std::unexpected(VornError::compilation("duplicate node id: `" + graph_.nodes[first_repeat_].id + "`"));
    }
    for (std::size_t e = 0; e < graph_.edges.size(); ++e) {
        if (edge_source_[e] == kNone) return std::unexpected(VornError::node_not_found(graph_.edges[e].source));
        if (edge_target_[e] == kNone) return std::unexpected(VornError::node_not_found(graph_.edges[e].target));
    }

    // Ids are unique and every endpoint is a node from here on.
    const std::size_t n = graph_.nodes.size();
    std::vector<std::uint32_t> in_degree(n);
    for (std::size_t i = 0; i < n; ++i) in_degree[i] = in_start_[i + 1] - in_start_[i];

    auto by_id = [this](std::uint32_t a, std::uint32_t b) { return id_of(a) < id_of(b); };
    std::vector<std::uint32_t> ready;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (in_degree[i] == 0) ready.push_back(i);
    }
    std::sort(ready.begin(), ready.end(), by_id);

    // Independent start nodes come out greatest first; the successors a node
    // frees are taken next, smallest first, before anything ready earlier.
    std::vector<std::uint32_t> order;
    order.reserve(n);
    std::vector<std::uint32_t> freed;
    while (!ready.empty()) {
        std::uint32_t next = ready.back();
        ready.pop_back();
        order.push_back(next);
        freed.clear();
        for (std::uint32_t e : out_edges(next)) {
            if (--in_degree[edge_target_[e]] == 0) freed.push_back(edge_target_[e]);
        }
        std::sort(freed.begin(), freed.end(), by_id);
        ready.insert(ready.end(), freed.rbegin(), freed.rend());
    }
    if (order.size() != n) return std::unexpected(VornError::cycle_detected());

    for (const Node& node : graph_.nodes) {
        if (const auto* sub = std::get_if<NodeKind::Subgraph>(&node.kind.v); sub && sub->graph) {
            VORN_CHECK(sub->graph->validate());
        }
    }
    return order;
}

Result<std::vector<std::string_view>> Compiler::validate_and_order() const {
    VORN_TRY(std::vector<std::uint32_t> indices, order());
    std::vector<std::string_view> ids;
    ids.reserve(indices.size());
    for (std::uint32_t i : indices) ids.push_back(id_of(i));
    return ids;
}

}  // namespace vorn
