/*
 * Records which node ids feed each node, taken from a graph or built from a plain list of ids as a
 * chain. Copies share one map until one of them is changed.
 */
#include "vorn/runtime/graph_info.hpp"

namespace vorn {

namespace {

// Ids a, b, c give a no predecessor, b {a} and c {b}; an id listed twice keeps its later entry.
template <typename Str>
GraphInfo linear(std::span<const Str> ids) {
    GraphInfo info;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        std::vector<std::string> preds;
        if (i > 0) preds.emplace_back(ids[i - 1]);
        info.set(std::string(ids[i]), std::move(preds));
    }
    return info;
}

}  // namespace

GraphInfo GraphInfo::from_graph(const Graph& graph) {
    GraphInfo info;
    for (const Node& node : graph.nodes) {
        std::vector<std::string> preds;
        for (std::string_view p : graph.predecessors(node.id)) preds.emplace_back(p);
        info.set(node.id, std::move(preds));
    }
    return info;
}

GraphInfo GraphInfo::for_linear(std::span<const std::string> ids) { return linear(ids); }

GraphInfo GraphInfo::for_linear(std::span<const std::string_view> ids) { return linear(ids); }

// An unknown id answers like a node without predecessors. The reference may point into the map, so
// it must not be kept across a later set.
const std::vector<std::string>& GraphInfo::predecessors(std::string_view node_id) const {
    static const std::vector<std::string> kNone;
    if (!map_) return kNone;
    auto it = map_->find(node_id);
    return it == map_->end() ? kNone : it->second;
}

void GraphInfo::set(std::string node_id, std::vector<std::string> predecessors) {
    // Copies made before this change keep the map they were made from.
    if (!map_) {
        map_ = std::make_shared<Map>();
    } else if (map_.use_count() > 1) {
        map_ = std::make_shared<Map>(*map_);
    }
    map_->insert_or_assign(std::move(node_id), std::move(predecessors));
}

}  // namespace vorn
