// The cache interface, the level a hit came from, and what a cache records
// about an entry. Implementations accept concurrent calls of every operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vorn/core/cache_key.hpp"
#include "vorn/core/error.hpp"
#include "vorn/core/value.hpp"

namespace vorn {

enum class CacheTier : std::uint8_t { Memory, Local, Remote };

// "Memory", "Local", "Remote".
const char* cache_tier_name(CacheTier t);

using UtcTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

struct EntryMeta {
    CacheKey key;
    std::uint64_t size_bytes = 0;
    UtcTime created_at{};
    UtcTime last_accessed{};
    std::optional<std::chrono::nanoseconds> ttl;  // never set or enforced
    // Where the entry came from; only the first form (two empty texts) is built.
    struct Computed {
        std::string node_id;
        std::string run_id;
    };
    struct Imported {
        std::string source;
    };
    struct Unknown {};
    std::variant<Computed, Imported, Unknown> origin;
};

class CacheStore {
public:
    virtual ~CacheStore() = default;
    virtual Result<std::optional<Value>> get(const CacheKey& key) = 0;
    virtual Status put(const CacheKey& key, const Value& value) = 0;
    virtual Result<bool> exists(const CacheKey& key) = 0;
    virtual Status remove(const CacheKey& key) = 0;
    virtual std::optional<EntryMeta> metadata(const CacheKey& key) = 0;
};

using CacheStorePtr = std::shared_ptr<CacheStore>;

}  // namespace vorn
