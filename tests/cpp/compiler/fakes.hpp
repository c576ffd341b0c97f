// Test doubles for the compiler's two collaborators: a filter registry that
// answers from tables, and a cache that holds a set of keys and can be told
// to fail. Both count their calls, so tests can see what each pass asked.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/compiler/filter_registry.hpp"
#include "vorn/core/cache_store.hpp"
#include "vorn/core/graph.hpp"

namespace vorn::testing {

class FakeRegistry : public FilterRegistry {
public:
    std::map<std::string, FilterMeta, std::less<>> metas;
    std::map<std::string, Hash32, std::less<>> hashes;
    mutable std::size_t meta_calls = 0;

    // A node with metadata and a configuration hash derived from its id.
    FakeRegistry& add(std::string id, bool differentiable = false, bool cacheable = true,
                      FilterKind kind = FilterKind::Stateless) {
        FilterMeta m;
        m.name = id;
        m.differentiable = differentiable;
        m.cacheable = cacheable;
        m.kind = kind;
        hashes[id] = CacheKey::hash_data("config:" + id).bytes();
        metas[std::move(id)] = std::move(m);
        return *this;
    }

    std::optional<FilterMeta> meta(std::string_view node_id) const override {
        ++meta_calls;
        auto it = metas.find(node_id);
        if (it == metas.end()) return std::nullopt;
        return it->second;
    }
    std::optional<Hash32> config_hash(std::string_view node_id) const override {
        auto it = hashes.find(node_id);
        if (it == hashes.end()) return std::nullopt;
        return it->second;
    }
};

class FakeCache : public CacheStore {
public:
    std::set<std::string> held;  // hex texts of held keys
    std::optional<VornError> fail_exists;
    std::vector<CacheKey> asked;

    void hold(const CacheKey& k) { held.insert(k.to_hex()); }

    Result<std::optional<Value>> get(const CacheKey&) override { return std::optional<Value>{}; }
    Status put(const CacheKey& key, const Value&) override {
        hold(key);
        return {};
    }
    Result<bool> exists(const CacheKey& key) override {
        asked.push_back(key);
        if (fail_exists) return std::unexpected(*fail_exists);
        return held.contains(key.to_hex());
    }
    Status remove(const CacheKey& key) override {
        held.erase(key.to_hex());
        return {};
    }
    std::optional<EntryMeta> metadata(const CacheKey&) override { return std::nullopt; }
};

// Builds a graph from ids and "a>b" edge texts.
inline Graph make_graph(std::initializer_list<std::string_view> ids, std::initializer_list<std::string_view> edges) {
    Graph g;
    for (auto id : ids) g.add_node(Node::filter_with_id(id, std::string("f_") + std::string(id)));
    std::size_t n = 0;
    for (auto e : edges) {
        auto gt = e.find('>');
        g.add_edge(Edge{"e_" + std::to_string(n++), std::string(e.substr(0, gt)), std::string(e.substr(gt + 1)),
                        std::nullopt, false});
    }
    return g;
}

}  // namespace vorn::testing
