// Builds a small pipeline graph with a fan-out and a fan-in, validates it,
// prints its order and tree, and shows the cache key its first fitted state
// would be stored under.
#include <cstdio>
#include <string>

#include "vorn/core/cache_key.hpp"
#include "vorn/core/data_key.hpp"
#include "vorn/core/graph.hpp"
#include "vorn/core/value.hpp"

namespace {

vorn::Edge edge(const vorn::Graph& g, std::string source, std::string target) {
    return vorn::Edge{"e_" + std::to_string(g.edges.size()), std::move(source), std::move(target), std::nullopt,
                      false};
}

}  // namespace

int main() {
    vorn::Graph g;
    g.add_node(vorn::Node::filter_with_id("load", "CsvLoader"));
    g.add_node(vorn::Node::filter_with_id("scale", "StandardScaler"));
    g.add_node(vorn::Node::filter_with_id("pca", "PCA"));
    g.add_node(vorn::Node::filter_with_id("stats", "Summary"));
    g.add_node(vorn::Node::filter_with_id("model", "Ridge"));
    g.add_edge(edge(g, "load", "scale"));
    g.add_edge(edge(g, "scale", "pca"));
    g.add_edge(edge(g, "scale", "stats"));
    g.add_edge(edge(g, "pca", "model"));
    g.add_edge(edge(g, "stats", "model"));

    if (auto ok = g.validate(); !ok) {
        std::printf("invalid graph: %s\n", ok.error().message().c_str());
        return 1;
    }
    std::printf("graph is valid\n");

    auto order = g.topological_sort();
    std::printf("order:");
    for (auto id : *order) std::printf(" %.*s", static_cast<int>(id.size()), id.data());
    std::printf("\n\n%s\n", g.to_text().c_str());

    // The key a fitted state of "scale" would be cached under: its
    // configuration hash and the data key of its input.
    vorn::Value input = vorn::Value::tensor({1.0, 2.0, 3.0, 4.0, 5.0, 6.0}, {2, 3});
    vorn::CacheKey config = vorn::CacheKey::from_parts({"StandardScaler", "{\"with_mean\":true}"});
    vorn::CacheKey data = vorn::data_key(input);
    vorn::CacheKey state = vorn::CacheKey::for_state(config.bytes(), data.bytes());
    std::printf("input      %s\n", input.fmt().c_str());
    std::printf("config     %s\n", config.display().c_str());
    std::printf("data key   %s\n", data.display().c_str());
    std::printf("state key  %s\n", state.to_hex().c_str());
    return 0;
}
