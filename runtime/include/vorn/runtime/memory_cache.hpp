// MemoryCache: the in-process CacheStore. Values keyed by CacheKey, bounded by
// a byte estimate (1 GiB) and evicted least recently used first. The estimate
// ignores what each entry costs besides its data (map and list nodes, the
// entry's metadata, the value's own allocations), which for many small values
// is most of it: a second bound (2 GiB) counts that too. One mutex
// guards the whole store; every operation holds it from start to end. Each
// entry knows its place in the recency list, so a hit, a replacement and a
// removal move or drop one key without scanning the others.
#pragma once

#include <cstdint>
#include <list>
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
    static constexpr std::uint64_t kDefaultMaxHeldBytes = 2'147'483'648;

    MemoryCache() = default;
    // Smaller bounds, for tests and benchmarks of eviction.
    explicit MemoryCache(std::uint64_t max_bytes, std::uint64_t max_held_bytes = kDefaultMaxHeldBytes) {
        store_.max_bytes = max_bytes;
        store_.max_held_bytes = max_held_bytes;
    }

    static std::shared_ptr<MemoryCache> make_default() { return std::make_shared<MemoryCache>(); }

    Result<std::optional<Value>> get(const CacheKey& key) override;
    Status put(const CacheKey& key, const Value& value) override;
    Result<bool> exists(const CacheKey& key) override;
    Status remove(const CacheKey& key) override;
    std::optional<EntryMeta> metadata(const CacheKey& key) override;

    // Sum of the estimates of the held entries.
    std::uint64_t current_bytes() const;
    // Sum of what the held entries hold (held_bytes_of each value).
    std::uint64_t held_bytes() const;
    // What an entry of this value holds in memory: the value's allocations
    // (with their allocator headers) and the entry's bookkeeping in the store.
    static std::uint64_t held_bytes_of(const Value& v);
    std::size_t len() const;
    // Drops the least recently used entries until what the held ones hold
    // (held_bytes) is at most `max_held`; the bounds of later puts stay.
    void shrink_to(std::uint64_t max_held);

private:
    using Order = std::list<CacheKey>;  // front: least recently used
    struct CacheEntry {
        Value value;
        EntryMeta meta;
        std::uint64_t size = 0;
        std::uint64_t held = 0;
        Order::iterator place;  // the entry's key in `order`
    };
    using Entries = std::unordered_map<CacheKey, CacheEntry>;
    struct LruStore {
        Order order;
        Entries entries;
        std::uint64_t current_bytes = 0;
        std::uint64_t max_bytes = kDefaultMaxBytes;
        std::uint64_t held_bytes = 0;
        std::uint64_t max_held_bytes = kDefaultMaxHeldBytes;
    };

    // Takes the entry out of `entries` and `order` and its sizes off the totals.
    void drop(Entries::iterator it);

    mutable std::mutex mu_;
    LruStore store_;
};

}  // namespace vorn
