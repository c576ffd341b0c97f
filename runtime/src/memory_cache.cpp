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

// A heap block of n bytes as glibc's allocator takes it: a header word, the
// size rounded up to 16, and never less than the 32-byte minimum chunk.
std::uint64_t heap_block(std::uint64_t n) {
    if (n == 0) return 0;
    const std::uint64_t chunk = (n + 8 + 15) & ~std::uint64_t{15};
    return chunk < 32 ? 32 : chunk;
}

std::uint64_t string_heap(const std::string& s) {
    // Short strings live inside the object itself.
    return s.capacity() > 15 ? heap_block(s.capacity() + 1) : 0;
}

// The allocations below a JSON node (not the node itself).
std::uint64_t json_heap(const wire::Json& j) {
    if (j.is_string()) return string_heap(j.as_string());
    if (j.is_array()) {
        const wire::JsonArray& a = j.as_array();
        std::uint64_t n = heap_block(a.capacity() * sizeof(wire::Json));
        for (const wire::Json& item : a) n += json_heap(item);
        return n;
    }
    if (j.is_object()) {
        const wire::JsonObject& o = j.as_object();
        std::uint64_t n = heap_block(static_cast<std::uint64_t>(o.size()) * sizeof(wire::JsonObject::Member));
        for (const auto& [key, value] : o) n += string_heap(key) + json_heap(value);
        return n;
    }
    return 0;
}

UtcTime utc_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace

std::uint64_t MemoryCache::held_bytes_of(const Value& v) {
    std::uint64_t data = 0;
    switch (v.kind()) {
        case Value::Kind::Tensor: {
            const auto& t = v.as_tensor();
            data = heap_block(t.values.capacity() * sizeof(double)) +
                   heap_block(t.shape.capacity() * sizeof(std::uint64_t));
            break;
        }
        case Value::Kind::Json: data = json_heap(v.as_json()); break;
        case Value::Kind::Bytes: data = heap_block(v.as_bytes().capacity()); break;
        case Value::Kind::Empty: break;
    }
    // The entry's map node (next pointer, key, entry, cached hash), its share
    // of the bucket array, and its key's node in the recency list.
    constexpr std::uint64_t kMapNode = sizeof(void*) + sizeof(Entries::value_type) + sizeof(std::size_t);
    constexpr std::uint64_t kListNode = 2 * sizeof(void*) + sizeof(CacheKey);
    return data + heap_block(kMapNode) + sizeof(void*) + heap_block(kListNode);
}

void MemoryCache::drop(Entries::iterator it) {
    const std::uint64_t n = it->second.size;
    store_.current_bytes = n > store_.current_bytes ? 0 : store_.current_bytes - n;
    const std::uint64_t h = it->second.held;
    store_.held_bytes = h > store_.held_bytes ? 0 : store_.held_bytes - h;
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
    CacheEntry entry{value, EntryMeta{}, size, 0, {}};
    entry.held = held_bytes_of(entry.value);  // of the copy the cache keeps
    entry.meta.key = key;
    entry.meta.size_bytes = size;
    entry.meta.created_at = now;
    entry.meta.last_accessed = now;
    entry.meta.origin = EntryMeta::Computed{};

    // A key put again starts afresh: new size, new creation time, most recent.
    if (auto old = store_.entries.find(key); old != store_.entries.end()) drop(old);
    // Strictly over either bound evicts; a single oversized value still gets stored.
    const auto over = [&] {
        return store_.current_bytes + size > store_.max_bytes ||
               store_.held_bytes + entry.held > store_.max_held_bytes;
    };
    while (over() && !store_.order.empty()) {
        if (auto victim = store_.entries.find(store_.order.front()); victim != store_.entries.end()) {
            drop(victim);
        } else {
            store_.order.pop_front();
        }
    }
    const std::uint64_t entry_held = entry.held;
    entry.place = store_.order.insert(store_.order.end(), key);
    try {
        store_.entries.insert_or_assign(key, std::move(entry));
    } catch (...) {
        // Out of memory: leave the store as consistent as it was before.
        store_.order.erase(entry.place);
        throw;
    }
    store_.current_bytes += size;
    store_.held_bytes += entry_held;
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

std::uint64_t MemoryCache::held_bytes() const {
    std::lock_guard lock(mu_);
    return store_.held_bytes;
}

void MemoryCache::shrink_to(std::uint64_t max_held) {
    std::lock_guard lock(mu_);
    while (store_.held_bytes > max_held && !store_.order.empty()) {
        if (auto victim = store_.entries.find(store_.order.front()); victim != store_.entries.end()) {
            drop(victim);
        } else {
            store_.order.pop_front();
        }
    }
}

std::size_t MemoryCache::len() const {
    std::lock_guard lock(mu_);
    return store_.entries.size();
}

}  // namespace vorn
