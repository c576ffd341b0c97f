// GraphInfo: where each node of a run takes its input from, as the ordered
// predecessor ids of every node id. A node without an entry and one with an
// empty list are alike to the executor. Copies share one map until one of them
// is changed, so that every run and branch context can hold its own cheaply.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorn/core/graph.hpp"
#include "vorn/core/string_hash.hpp"

namespace vorn {

class GraphInfo {
public:
    GraphInfo() = default;

    // Every node's predecessors in edge order, duplicates kept; a later node
    // with a repeated id replaces the earlier entry.
    static GraphInfo from_graph(const Graph& graph);
    // A chain: the first id has no predecessor, each later one the id before it.
    // For an id listed twice, its last position wins.
    static GraphInfo for_linear(std::span<const std::string> ids);
    static GraphInfo for_linear(std::span<const std::string_view> ids);

    // The stored list, or an empty list for an id without an entry.
    const std::vector<std::string>& predecessors(std::string_view node_id) const;

    void set(std::string node_id, std::vector<std::string> predecessors);

    // The node whose output a forward over this graph returns; when unset, the
    // first node in plan order that feeds no other.
    void set_output(std::string node_id) { output_ = std::move(node_id); }
    const std::optional<std::string>& output() const { return output_; }
    std::size_t size() const { return map_ ? map_->size() : 0; }
    bool empty() const { return size() == 0; }

private:
    using Map = std::unordered_map<std::string, std::vector<std::string>, StringHash, std::equal_to<>>;
    std::shared_ptr<Map> map_;  // changed in place only while no copy shares it
    std::optional<std::string> output_;
};

}  // namespace vorn
