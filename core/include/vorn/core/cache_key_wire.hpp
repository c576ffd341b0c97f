// Wire forms of CacheKey and CacheTier. A key is, in every form, the array of
// its 32 bytes as integers (never a byte string, never hexadecimal text), and
// readers take nothing else. A tier is its variant name ("Memory", "Local",
// "Remote"); readers also take a one-member object from the name to null or
// to an empty object.
//
// wire::Codec<CacheKey> and wire::Codec<CacheTier> let records hold them.
#pragma once

#include <string>

#include "vorn/core/cache_key.hpp"
#include "vorn/core/cache_store.hpp"
#include "vorn/wire/codec.hpp"
#include "vorn/wire/content.hpp"
#include "vorn/wire/errors.hpp"
#include "vorn/wire/json.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/msgpack_writer.hpp"

namespace vorn {

inline constexpr std::string_view kCacheKeyExpectation = "an array of length 32";

void write_cache_key_json(std::string& out, const CacheKey& key);
wire::Json cache_key_to_json_document(const CacheKey& key);
void write_cache_key_msgpack(wire::MsgPackWriter& w, const CacheKey& key);
wire::WireResult<CacheKey> cache_key_from_content(const wire::Content& c);

void write_cache_tier_json(std::string& out, CacheTier tier);
wire::Json cache_tier_to_json_document(CacheTier tier);
wire::WireResult<CacheTier> cache_tier_from_content(const wire::Content& c);
wire::WireResult<CacheTier> read_cache_tier_json(wire::JsonReader& r);

}  // namespace vorn

namespace vorn::wire {

template <>
struct Codec<CacheKey> {
    static void write_json(std::string& out, const CacheKey& k) { write_cache_key_json(out, k); }
    static void write_msgpack(MsgPackWriter& w, const CacheKey& k) { write_cache_key_msgpack(w, k); }
    static WireStatus read(const Content& c, CacheKey& k) {
        WIRE_TRY(k, cache_key_from_content(c));
        return {};
    }
    // A key inside a record read from text is read from its parsed content.
    static WireStatus read_text(JsonReader& r, CacheKey& k) {
        WIRE_TRY(auto c, r.read_content());
        auto key = cache_key_from_content(c);
        if (!key) {
            WireError e = key.error();
            r.fix_position(e);
            return std::unexpected(std::move(e));
        }
        k = *key;
        return {};
    }
    static void write_debug(std::string& out, const CacheKey& k) { out.append(k.debug()); }
};

template <>
struct Codec<CacheTier> {
    static void write_json(std::string& out, CacheTier t) { write_cache_tier_json(out, t); }
    static void write_msgpack(MsgPackWriter& w, CacheTier t) { w.str(cache_tier_name(t)); }
    static WireStatus read(const Content& c, CacheTier& t) {
        WIRE_TRY(t, cache_tier_from_content(c));
        return {};
    }
    static WireStatus read_text(JsonReader& r, CacheTier& t) {
        WIRE_TRY(t, read_cache_tier_json(r));
        return {};
    }
    static void write_debug(std::string& out, CacheTier t) { out.append(cache_tier_name(t)); }
};

}  // namespace vorn::wire
