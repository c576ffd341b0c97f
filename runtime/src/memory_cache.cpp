#include "vorn/runtime/memory_cache.hpp"

#include <chrono>

#include "vorn/wire/json_writer.hpp"

namespace vorn {

std::uint64_t cache_size_estimate(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Tensor: {
            const auto& t = v.as_tensor();
            return 8U * (static_cast<std::uint64_t>(t.values.size()) + t.shape.size());
        }
        case Value::Kind::Json: return wire::to_text(v.as_json()).size();
        case Value::Kind::Bytes: return v.as_bytes().size();
        case Value::Kind::Empty: return 0;
    }
    return 0;
}

namespace {

UtcTime utc_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace

void MemoryCache::drop(Entries::iterator it) {
    const std::uint64_t n = it->second.size;
    store_.current_bytes = n > store_.current_bytes ? 0 : store_.current_bytes - n;
    store_.order.erase(it->second.place);
    store_.entries.erase(it);
}

Result<std::optional<Value>> MemoryCache::get(const CacheKey& key) {
    std::lock_guard lock(mu_);
    auto it = store_.entries.find(key);
    if (it == store_.entries.end()) return std::optional<Value>{};
    store_.order.splice(store_.order.end(), store_.order, it->second.place);
    it->second.meta.last_accessed = utc_now();
    return std::optional<Value>{it->second.value};
}

Status MemoryCache::put(const CacheKey& key, const Value& value) {
    // Measured outside the lock: a JSON document is written once to count it.
    const std::uint64_t size = cache_size_estimate(value);
    const UtcTime now = utc_now();

    std::lock_guard lock(mu_);
    CacheEntry entry{value, EntryMeta{}, size, {}};
    entry.meta.key = key;
    entry.meta.size_bytes = size;
    entry.meta.created_at = now;
    entry.meta.last_accessed = now;
    entry.meta.origin = EntryMeta::Computed{};

    // A key put again starts afresh: new size, new creation time, most recent.
    if (auto old = store_.entries.find(key); old != store_.entries.end()) drop(old);
    // Strictly over budget evicts; a single oversized value still gets stored.
    while (store_.current_bytes + size > store_.max_bytes && !store_.order.empty()) {
        if (auto victim = store_.entries.find(store_.order.front()); victim != store_.entries.end()) {
            drop(victim);
        } else {
            store_.order.pop_front();
        }
    }
    entry.place = store_.order.insert(store_.order.end(), key);
    try {
        store_.entries.insert_or_assign(key, std::move(entry));
    } catch (...) {
        // Out of memory: leave the store as consistent as it was before.
        store_.order.erase(entry.place);
        throw;
    }
    store_.current_bytes += size;
    return {};
}

Result<bool> MemoryCache::exists(const CacheKey& key) {
    std::lock_guard lock(mu_);
    return store_.entries.contains(key);
}

Status MemoryCache::remove(const CacheKey& key) {
    std::lock_guard lock(mu_);
    if (auto it = store_.entries.find(key); it != store_.entries.end()) drop(it);
    return {};
}

std::optional<EntryMeta> MemoryCache::metadata(const CacheKey& key) {
    std::lock_guard lock(mu_);
    auto it = store_.entries.find(key);
    if (it == store_.entries.end()) return std::nullopt;
    return it->second.meta;
}

std::uint64_t MemoryCache::current_bytes() const {
    std::lock_guard lock(mu_);
    return store_.current_bytes;
}

std::size_t MemoryCache::len() const {
    std::lock_guard lock(mu_);
    return store_.entries.size();
}

}  // namespace vorn
