/*
 * Writes cache keys and cache tiers as JSON text and JSON documents, and keys as MessagePack too,
 * and reads both back from buffered content. A key travels as a list of 32 integers, one per byte,
 * not as hex or a byte string. A tier travels as its name: the writers take it from
 * cache_tier_name while the readers match it through tier_union, so the two sets of names must
 * agree.
 */
#include "vorn/core/cache_key_wire.hpp"

#include <variant>

#include "vorn/wire/record.hpp"

namespace vorn {

namespace {

using wire::Content;
using wire::WireResult;

// The forms carry no data; only the index of the one held matters. The readers cast that index to
// CacheTier, so TierForm must list its alternatives in the enum's order: "Local" gives index 1,
// which has to be the value of CacheTier::Local.
struct MemoryForm {};
struct LocalForm {};
struct RemoteForm {};
using TierForm = std::variant<MemoryForm, LocalForm, RemoteForm>;

const wire::Union<TierForm>& tier_union() {
    using U = wire::Union<TierForm>;
    static const U u = U::external("CacheTier", {
                                                    U::unit<MemoryForm>("Memory"),
                                                    U::unit<LocalForm>("Local"),
                                                    U::unit<RemoteForm>("Remote"),
                                                });
    return u;
}

}  // namespace

void write_cache_key_json(std::string& out, const CacheKey& key) {
    out.push_back('[');
    bool first = true;
    for (std::uint8_t b : key.bytes()) {
        if (!first) out.push_back(',');
        first = false;
        wire::write_u64(out, b);
    }
    out.push_back(']');
}

wire::Json cache_key_to_json_document(const CacheKey& key) {
    return wire::JsonArray(key.bytes().begin(), key.bytes().end());
}

void write_cache_key_msgpack(wire::MsgPackWriter& w, const CacheKey& key) {
    w.array_header(key.bytes().size());
    for (std::uint8_t b : key.bytes()) w.uint(b);
}

WireResult<CacheKey> cache_key_from_content(const Content& c) {
    if (!c.is_seq()) return std::unexpected(wire::invalid_type(c.describe(), kCacheKeyExpectation));
    const auto& elems = c.as_seq();
    Hash32 bytes{};
    // Elements are read in order and the first bad one ends the reading, so a
    // bad element within the first 32 is reported before a wrong length.
    const std::size_t n = std::min(elems.size(), bytes.size());
    // The bound keeps writes inside the array: of 40 elements the last 8 are never read, and the
    // length check below rejects the list.
    for (std::size_t i = 0; i < n; ++i) {
        WIRE_TRY(auto b, wire::read_unsigned(elems[i], wire::IntWidth::U8));
        bytes[i] = static_cast<std::uint8_t>(b);
    }
    if (elems.size() < bytes.size()) return std::unexpected(wire::invalid_length(elems.size(), kCacheKeyExpectation));
    if (elems.size() > bytes.size()) {
        return std::unexpected(wire::invalid_length(elems.size(), wire::elements_in_sequence(bytes.size())));
    }
    return CacheKey(bytes);
}

void write_cache_tier_json(std::string& out, CacheTier tier) { wire::write_string(out, cache_tier_name(tier)); }

wire::Json cache_tier_to_json_document(CacheTier tier) { return wire::Json(cache_tier_name(tier)); }

WireResult<CacheTier> cache_tier_from_content(const Content& c) {
    WIRE_TRY(auto form, tier_union().read(c));
    return static_cast<CacheTier>(form.index());
}

WireResult<CacheTier> read_cache_tier_json(wire::JsonReader& r) {
    WIRE_TRY(auto form, tier_union().read_text(r));
    return static_cast<CacheTier>(form.index());
}

}  // namespace vorn
