// GraphInfo: where each node of a run takes its input from, as the ordered
// predecessor ids of every node id. A node without an entry and one with an
// empty list are alike to the executor.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorn/core/graph.hpp"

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
    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::vector<std::string>, Hash, std::equal_to<>> map_;
};

}  // namespace vorn
