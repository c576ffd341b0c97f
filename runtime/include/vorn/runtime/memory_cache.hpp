// MemoryCache: the in-process CacheStore. Values keyed by CacheKey, bounded by
// a byte estimate (1 GiB) and evicted least recently used first. One mutex
// guards the whole store; every operation holds it from start to end.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "vorn/core/cache_store.hpp"

namespace vorn {

// The byte estimate the budget counts: a tensor 8 x (values + dimensions), a
// JSON document the length of its compact text, bytes their count, empty 0.
std::uint64_t cache_size_estimate(const Value& v);

class MemoryCache final : public CacheStore {
public:
    static constexpr std::uint64_t kDefaultMaxBytes = 1'073'741'824;

    MemoryCache() = default;
    // A smaller budget, for tests and benchmarks of eviction.
    explicit MemoryCache(std::uint64_t max_bytes) { store_.max_bytes = max_bytes; }

    static std::shared_ptr<MemoryCache> make_default() { return std::make_shared<MemoryCache>(); }

    Result<std::optional<Value>> get(const CacheKey& key) override;
    Status put(const CacheKey& key, const Value& value) override;
    Result<bool> exists(const CacheKey& key) override;
    Status remove(const CacheKey& key) override;
    std::optional<EntryMeta> metadata(const CacheKey& key) override;

    // Sum of the estimates of the held entries.
    std::uint64_t current_bytes() const;
    std::size_t len() const;

private:
    struct CacheEntry {
        Value value;
        EntryMeta meta;
        std::uint64_t size = 0;
    };
    struct LruStore {
        std::deque<CacheKey> order;  // front: least recently used
        std::unordered_map<CacheKey, CacheEntry> entries;
        std::uint64_t current_bytes = 0;
        std::uint64_t max_bytes = kDefaultMaxBytes;
    };

    void forget_order(const CacheKey& key);
    void lower_bytes(std::uint64_t n);

    mutable std::mutex mu_;
    LruStore store_;
};

}  // namespace vorn
