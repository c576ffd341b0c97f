// Wire forms of CacheKey (32 integers, never bytes or hex) and CacheTier.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "vorn/core/cache_key_wire.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/json_writer.hpp"
#include "vorn/wire/msgpack_reader.hpp"

namespace vorn {
namespace {

// One repeated byte makes the expected wire form a single element written 32 times; the tests use
// 0 and 255, the two ends of the byte range.
CacheKey key_of(std::uint8_t fill) {
    Hash32 h;
    h.fill(fill);
    return CacheKey(h);
}

// Folds parse, read and show into one string, so accepted and refused inputs can share a table. A
// parse failure gets the prefix "ERR (tree) ", so an expected text that starts with plain "ERR "
// also proves that the JSON parsed and that the typed reader refused it.
template <typename T, typename F>
std::string read_outcome(std::string_view json, F&& read, std::string (*show)(const T&)) {
    auto tree = wire::parse_content(json);
    if (!tree) return "ERR (tree) " + tree.error().message();
    auto r = read(*tree);
    if (!r) return "ERR " + r.error().message();
    return show(*r);
}

std::string key_text(const CacheKey& k) {
    std::string s;
    write_cache_key_json(s, k);
    return s;
}

// Gives the name the std::string(const T&) signature that the show pointer of read_outcome
// requires.
std::string tier_text(const CacheTier& t) { return cache_tier_name(t); }

// Builds the JSON text of count consecutive integers: numbers(0, 3) gives [0,1,2] and numbers(0,
// 0) gives [].
std::string numbers(int from, int count, std::string_view extra = "") {
    std::string s = "[";
    for (int i = 0; i < count; ++i) {
        if (i) s += ",";
        s += std::to_string(from + i);
    }
    // extra is raw JSON placed as the last element; the comma is dropped when nothing precedes it,
    // so a count of 0 with extra "5" gives [5].
    if (!extra.empty()) s += std::string(count ? "," : "") + std::string(extra);
    return s + "]";
}

TEST(CacheKeyWire, WritesThirtyTwoIntegersInEveryForm) {
    std::string zeros = "[0";
    for (int i = 1; i < 32; ++i) zeros += ",0";
    zeros += "]";
    EXPECT_EQ(key_text(key_of(0)), zeros);
    EXPECT_EQ(wire::to_text(cache_key_to_json_document(key_of(0))), zeros);

    wire::MsgPackWriter w;
    write_cache_key_msgpack(w, key_of(0));
    // 0xdc opens a MessagePack array with a 16-bit big-endian length, here 0x0020 = 32, because
    // the one-byte array header stops at 15 elements. Each zero then takes one byte, 35 in all.
    std::vector<std::uint8_t> expect = {0xdc, 0x00, 0x20};
    expect.insert(expect.end(), 32, 0x00);
    EXPECT_EQ(w.bytes(), expect);

    wire::MsgPackWriter w255(wire::MsgPackLayout::Keyed);  // the layout does not change a key
    write_cache_key_msgpack(w255, key_of(255));
    expect = {0xdc, 0x00, 0x20};
    // Integers above 127 do not fit MessagePack's one-byte form, so each 255 is the marker 0xcc
    // plus the value: 3 + 64 = 67 bytes.
    for (int i = 0; i < 32; ++i) expect.insert(expect.end(), {0xcc, 0xff});
    EXPECT_EQ(w255.bytes(), expect);
}

// Both formats go through the same cache_key_from_content, so their parsers must build content
// trees that it reads alike.
TEST(CacheKeyWire, ReadsBackWhatItWrites) {
    const CacheKey k = CacheKey::hash_data("abc");
    auto from_text = wire::parse_content(key_text(k));
    ASSERT_TRUE(from_text);
    EXPECT_EQ(cache_key_from_content(*from_text), k);
    wire::MsgPackWriter w;
    write_cache_key_msgpack(w, k);
    auto from_mp = wire::parse_msgpack(w.bytes());
    ASSERT_TRUE(from_mp);
    EXPECT_EQ(cache_key_from_content(*from_mp), k);
}

TEST(CacheKeyWire, RefusesEverythingButAnArrayOf32Bytes) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // The quotes belong to the string because the error message shows the refused text inside
    // quotes; one variable then serves as the input and as part of the expected message.
    const std::string hex = "\"" + CacheKey::hash_data("abc").to_hex() + "\"";
    // For the bad-element cases, substr(1) drops the opening bracket and insert puts a comma in
    // its place: "[256" followed by ",0,1,...,30]" has exactly 32 elements, so only the element
    // itself can be at fault. Too short and too long arrays have different wordings after
    // "expected".
    const Case cases[] = {
        {numbers(0, 31), "ERR invalid length 31, expected an array of length 32"},
        {numbers(0, 33), "ERR invalid length 33, expected 32 elements in sequence"},
        {numbers(0, 0), "ERR invalid length 0, expected an array of length 32"},
        {"[256" + numbers(0, 31).substr(1).insert(0, ","), "ERR invalid value: integer `256`, expected u8"},
        {"[-1" + numbers(0, 31).substr(1).insert(0, ","), "ERR invalid value: integer `-1`, expected u8"},
        {"[1.0" + numbers(0, 31).substr(1).insert(0, ","), "ERR invalid type: floating point `1.0`, expected u8"},
        {hex, "ERR invalid type: string " + hex + ", expected an array of length 32"},
        {"null", "ERR invalid type: null, expected an array of length 32"},
        // The fifth of forty elements is bad: reported before the length.
        {"[0,1,2,3,\"x\"" + numbers(0, 35).substr(1).insert(0, ","), "ERR invalid type: string \"x\", expected u8"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_outcome<CacheKey>(c.input, cache_key_from_content, key_text), c.expected) << c.input;
}

TEST(CacheKeyWire, ABinIsNoKey) {
    // 0xc4 0x20 is a bin header with length 32. The byte count is right for a key, so the refusal
    // must come from the type and not from the length.
    std::vector<std::uint8_t> bin = {0xc4, 0x20};
    bin.insert(bin.end(), 32, 0x01);
    auto tree = wire::parse_msgpack(bin);
    ASSERT_TRUE(tree);
    auto k = cache_key_from_content(*tree);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message(), "invalid type: byte array, expected an array of length 32");
}

TEST(CacheTierWire, WritesItsNameAndReadsTheUnitForms) {
    std::string s;
    write_cache_tier_json(s, CacheTier::Remote);
    EXPECT_EQ(s, "\"Remote\"");
    EXPECT_EQ(wire::to_text(cache_tier_to_json_document(CacheTier::Local)), "\"Local\"");
    // A tier is read from its bare name or from a one-entry map whose value is null or an empty
    // map. Names are case-sensitive, and a map with no entry or two entries gets the same error.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"("Memory")", "Memory"},
        {R"({"Memory":null})", "Memory"},
        {R"({"Local":{}})", "Local"},
        {R"("memory")", "ERR unknown variant `memory`, expected one of `Memory`, `Local`, `Remote`"},
        {R"({"Memory":1})", "ERR invalid type: integer `1`, expected unit"},
        {R"({})", "ERR invalid value: map, expected map with a single key"},
        {R"({"Memory":null,"Local":null})", "ERR invalid value: map, expected map with a single key"},
        {R"(1)", "ERR invalid type: integer `1`, expected string or map"},
    };
    for (const auto& [in, expected] : cases) {
        EXPECT_EQ(read_outcome<CacheTier>(in, cache_tier_from_content, tier_text), expected) << in;
    }
}

}  // namespace
}  // namespace vorn
