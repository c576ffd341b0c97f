// The MessagePack form of a Value: the exact bytes of both layouts, and what
// the readers take on both routes (straight from the bytes, from a tree).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/value_msgpack.hpp"

namespace vorn {
namespace {

// Checks value_to_msgpack and its readers against tables of hex text, so that both the bytes and
// the error messages are fixed. Input goes through unhex and then one of two paths:
// value_from_msgpack directly, or wire::parse_msgpack followed by value_from_content. outcome
// turns either result into one string, which lets a single table row state a value or an error.
// Tables where the paths agree hold one expected text, and those where they differ hold two. The
// tests share only constant data and can run in any order.
std::vector<std::uint8_t> unhex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    // Digits must be lower case: 'c' gives 12, while an upper-case letter would land outside 0 to
    // 15.
    auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    // The bound keeps hex[i + 1] inside the text, so empty text gives no bytes and a lone last
    // digit is dropped. The step is taken in the body because a space is one character and a byte
    // two.
    for (std::size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(nib(hex[i]) * 16 + nib(hex[i + 1])));
        i += 2;
    }
    return out;
}

// The reverse of unhex, with lower-case digits and one space between bytes. Expected texts
// compared with it must be spaced exactly so, though unhex itself takes any spacing between pairs.
std::string hex(const std::vector<std::uint8_t>& b) {
    static constexpr char k[] = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        // The space goes before each byte but the first, so the text never ends in one.
        if (!s.empty()) s.push_back(' ');
        s.push_back(k[c >> 4]);
        s.push_back(k[c & 15]);
    }
    return s;
}

std::string outcome(const wire::WireResult<Value>& r) {
    // The error must be handled first, since there is a value to read only on success. The "ERR "
    // mark keeps an error from matching a value's JSON text.
    if (!r) return "ERR " + r.error().message();
    return value_to_json_text(*r);
}

std::string read_straight(std::string_view h) { return outcome(value_from_msgpack(unhex(h))); }

std::string read_tree(std::string_view h) {
    auto tree = wire::parse_msgpack(unhex(h));
    // The "(tree)" mark separates bytes that do not parse from a tree that value_from_content
    // refuses. A row expecting plain "ERR ..." therefore also requires the parse to succeed.
    if (!tree) return "ERR (tree) " + tree.error().message();
    return outcome(value_from_content(*tree));
}

// The compact bytes of the examples, and the keyed tensor.
TEST(ValueMsgpack, WritesTheExactCompactAndKeyedBytes) {
    struct Case {
        Value value;
        wire::MsgPackLayout layout;
        std::string_view bytes;
    };
    // Reading the first row: 92 opens an array of two, a6 and six letters are the tag "Tensor", 92
    // opens the pair of values and shape, 92 with two cb floats holds 1.0 and 2.5, and 91 02 is
    // the shape. Integers take their shortest form: 300 is cd 01 2c (1 * 256 + 44) and -33 is d0
    // df (256 - 33 = 223). Bytes are written as an array of integers, so 200 needs cc c8. Object
    // keys come out sorted, "a" before "b".
    const Case cases[] = {
        {Value::tensor({1.0, 2.5}, {2}), wire::MsgPackLayout::Compact,
         "92 a6 54 65 6e 73 6f 72 92 92 cb 3f f0 00 00 00 00 00 00 cb 40 04 00 00 00 00 00 00 91 02"},
        {Value::json(wire::JsonObject{{"b", wire::JsonArray{true, nullptr}}, {"a", 1}}), wire::MsgPackLayout::Compact,
         "92 a4 4a 73 6f 6e 82 a1 61 01 a1 62 92 c3 c0"},
        {Value::bytes({0x01, 0xc8}), wire::MsgPackLayout::Compact, "92 a5 42 79 74 65 73 92 01 cc c8"},
        {Value::empty(), wire::MsgPackLayout::Compact, "91 a5 45 6d 70 74 79"},
        {Value::tensor({}, {}), wire::MsgPackLayout::Compact, "92 a6 54 65 6e 73 6f 72 92 90 90"},
        {Value::tensor({1.0}, {300}), wire::MsgPackLayout::Compact,
         "92 a6 54 65 6e 73 6f 72 92 91 cb 3f f0 00 00 00 00 00 00 91 cd 01 2c"},
        {Value::json(wire::JsonArray{-1, -33, 300, 0.5, std::string(40, 'x').substr(0, 1)}), wire::MsgPackLayout::Compact,
         "92 a4 4a 73 6f 6e 95 ff d0 df cd 01 2c cb 3f e0 00 00 00 00 00 00 a1 78"},
        {Value::tensor({1.0, 2.5}, {2}), wire::MsgPackLayout::Keyed,
         "82 a4 74 79 70 65 a6 54 65 6e 73 6f 72 a4 64 61 74 61 82 a6 76 61 6c 75 65 73 92 cb 3f f0 00 00 00 00 00 00 "
         "cb 40 04 00 00 00 00 00 00 a5 73 68 61 70 65 91 02"},
        {Value::empty(), wire::MsgPackLayout::Keyed, "81 a4 74 79 70 65 a5 45 6d 70 74 79"},
        {Value::bytes({7}), wire::MsgPackLayout::Keyed, "82 a4 74 79 70 65 a5 42 79 74 65 73 a4 64 61 74 61 91 07"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(value_to_msgpack(c.value, c.layout)), c.bytes) << value_to_json_text(c.value);
        // Every written value reads back equal on both routes.
        auto bytes = value_to_msgpack(c.value, c.layout);
        auto straight = value_from_msgpack(bytes);
        // An assertion that stops the test, because the next line reads the value out of the
        // result.
        ASSERT_TRUE(straight) << straight.error().message();
        EXPECT_EQ(*straight, c.value);
        auto tree = wire::parse_msgpack(bytes);
        ASSERT_TRUE(tree);
        auto buffered = value_from_content(*tree);
        ASSERT_TRUE(buffered) << buffered.error().message();
        EXPECT_EQ(*buffered, c.value);
    }
}

TEST(ValueMsgpack, LongStringsAndArraysTakeTheirWiderHeaders) {
    // No layout is passed; the offsets below rely on the default being the compact one.
    auto bytes = value_to_msgpack(Value::json(wire::Json(std::string(40, 'x'))));
    // Six bytes come first: 92, a4 and the letters of "Json". A 40-byte string is past the 31 that
    // a one-byte header can hold, so it takes d9 and the length 28 hex.
    EXPECT_EQ(hex({bytes.begin() + 6, bytes.begin() + 8}), "d9 28");
    auto big = value_to_msgpack(Value::bytes(Bytes(70000, 1)));
    // Here 92, a5 and "Bytes" fill seven bytes. 70000 elements exceed the 65535 of a 16-bit count,
    // so dd is followed by four bytes: 00 01 11 70 is 65536 + 4464.
    EXPECT_EQ(hex({big.begin() + 7, big.begin() + 12}), "dd 00 01 11 70");
    // Twelve bytes of headers and tag, then one byte per element, since the integer 1 is its own
    // encoding.
    EXPECT_EQ(big.size(), 12u + 70000u);
}

TEST(ValueMsgpack, NanKeepsItsBitsThroughTheTensorButIsNullInsideJson) {
    // A NaN with a payload in its low bits; a reader or writer that replaced it with the standard
    // NaN would lose deadbeef.
    const double nan = std::bit_cast<double>(std::uint64_t{0x7ff80000deadbeef});
    auto bytes = value_to_msgpack(Value::tensor({nan, -std::numeric_limits<double>::infinity()}, {2}));
    auto back = value_from_msgpack(bytes);
    ASSERT_TRUE(back);
    // Compared as bits because a NaN is unequal even to itself.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->as_tensor().values[0]), 0x7ff80000deadbeefu);
    EXPECT_EQ(back->as_tensor().values[1], -std::numeric_limits<double>::infinity());
    // ["Json", NaN as float 64]
    EXPECT_EQ(read_straight("92 a4 4a 73 6f 6e cb 7f f8 00 00 00 00 00 00"), R"({"type":"Json","data":null})");
}

// One expected text serves both routes, so a row belongs here only if they agree down to the
// wording of the error.
struct Case {
    std::string_view bytes;
    std::string_view expected;  // the value as JSON text, or "ERR " and the error text
};

// Read the same on both routes.
const Case kBothRoutes[] = {
    {"92 a5 45 6d 70 74 79 c0", R"({"type":"Empty"})"},
    {"92 a5 45 6d 70 74 79 00", "ERR invalid type: integer `0`, expected unit variant Value::Empty"},
    {"92 01 01", R"({"type":"Json","data":1})"},
    {"92 04 c0", "ERR invalid value: integer `4`, expected variant index 0 <= i < 4"},
    {"92 a6 74 65 6e 73 6f 72 90",
     "ERR unknown variant `tensor`, expected one of `Tensor`, `Json`, `Bytes`, `Empty`"},
    {"92 c3 c0", "ERR invalid type: boolean `true`, expected variant identifier"},
    {"90", "ERR invalid length 0, expected adjacently tagged enum Value"},
    {"91 a4 4a 73 6f 6e", "ERR invalid length 1, expected adjacently tagged enum Value"},
    {"c0", "ERR invalid type: unit value, expected adjacently tagged enum Value"},
    {"a5 45 6d 70 74 79", "ERR invalid type: string \"Empty\", expected adjacently tagged enum Value"},
    // JSON text fails at its first byte: '{' is the integer 123.
    {"7b 22 74 79 70 65 22", "ERR invalid type: integer `123`, expected adjacently tagged enum Value"},
    // Keys other than "type" and "data" are skipped wherever they stand.
    {"85 a1 78 01 a4 64 61 74 61 92 01 02 a1 79 c0 a4 74 79 70 65 a5 42 79 74 65 73 a1 7a 91 80",
     R"({"type":"Bytes","data":[1,2]})"},
    {"81 a4 74 79 70 65 a4 4a 73 6f 6e", "ERR missing field `data`"},
    {"81 a4 74 79 70 65 a5 45 6d 70 74 79", R"({"type":"Empty"})"},
    {"80", "ERR missing field `type`"},
    {"81 a4 64 61 74 61 01", "ERR missing field `type`"},
    {"83 a4 74 79 70 65 a4 4a 73 6f 6e a4 74 79 70 65 a4 4a 73 6f 6e a4 64 61 74 61 01", "ERR duplicate field `type`"},
    {"82 a4 64 61 74 61 01 a4 64 61 74 61 01", "ERR duplicate field `data`"},
    {"83 a4 74 79 70 65 a4 4a 73 6f 6e a4 64 61 74 61 01 a4 64 61 74 61 01", "ERR duplicate field `data`"},
    {"81 01 01", R"(ERR invalid type: integer `1`, expected "type", "data", or other ignored fields)"},
    // Tensor content: a map in either order, by name or index, or an array of two.
    {"92 a6 54 65 6e 73 6f 72 82 a5 73 68 61 70 65 91 02 a6 76 61 6c 75 65 73 92 cb 3f f0 00 00 00 00 00 00 cb 40 04 00 00 "
     "00 00 00 00",
     R"({"type":"Tensor","data":{"values":[1.0,2.5],"shape":[2]}})"},
    {"92 a6 54 65 6e 73 6f 72 83 00 91 cb 3f f0 00 00 00 00 00 00 01 91 01 07 a4 73 6b 69 70",
     R"({"type":"Tensor","data":{"values":[1.0],"shape":[1]}})"},
    {"92 a6 54 65 6e 73 6f 72 91 91 cb 3f f0 00 00 00 00 00 00",
     "ERR invalid length 1, expected struct variant Value::Tensor with 2 elements"},
    {"92 a6 54 65 6e 73 6f 72 93 91 cb 3f f0 00 00 00 00 00 00 91 01 91 02",
     "ERR invalid length 3, expected 2 elements in sequence"},
    {"92 a6 54 65 6e 73 6f 72 81 a5 73 68 61 70 65 91 01", "ERR missing field `values`"},
    {"92 a6 54 65 6e 73 6f 72 81 a6 76 61 6c 75 65 73 91 cb 3f f0 00 00 00 00 00 00", "ERR missing field `shape`"},
    {"92 a6 54 65 6e 73 6f 72 82 a6 76 61 6c 75 65 73 90 a6 76 61 6c 75 65 73 90", "ERR duplicate field `values`"},
    {"92 a6 54 65 6e 73 6f 72 81 c0 90", "ERR invalid type: unit value, expected field identifier"},
    {"92 a6 54 65 6e 73 6f 72 c3", "ERR invalid type: boolean `true`, expected struct variant Value::Tensor"},
    {"92 a6 54 65 6e 73 6f 72 92 c0 90", "ERR invalid type: unit value, expected a sequence"},
    // Values of any numeric kind become 64-bit floats.
    {"92 a6 54 65 6e 73 6f 72 92 93 01 02 fd 91 03", R"({"type":"Tensor","data":{"values":[1.0,2.0,-3.0],"shape":[3]}})"},
    {"92 a6 54 65 6e 73 6f 72 92 92 ca 3f 00 00 00 ca bf a0 00 00 91 02",
     R"({"type":"Tensor","data":{"values":[0.5,-1.25],"shape":[2]}})"},
    {"92 a6 54 65 6e 73 6f 72 92 91 a1 31 91 01", "ERR invalid type: string \"1\", expected f64"},
    {"92 a6 54 65 6e 73 6f 72 92 91 01 91 ff", "ERR invalid value: integer `-1`, expected usize"},
    {"92 a6 54 65 6e 73 6f 72 92 91 01 91 cb 40 00 00 00 00 00 00 00",
     "ERR invalid type: floating point `2.0`, expected usize"},
    {"92 a6 54 65 6e 73 6f 72 92 91 01 91 cf 00 00 00 00 00 00 01 2c",
     R"({"type":"Tensor","data":{"values":[1.0],"shape":[300]}})"},
    {"92 a5 42 79 74 65 73 91 cd 01 00", "ERR invalid value: integer `256`, expected u8"},
    {"92 a5 42 79 74 65 73 91 ff", "ERR invalid value: integer `-1`, expected u8"},
    {"92 a5 42 79 74 65 73 92 d0 05 cc ff", R"({"type":"Bytes","data":[5,255]})"},
    // Json content maps back; float 32 widens.
    {"92 a4 4a 73 6f 6e 93 01 81 a1 6b ca 7f c0 00 00 ca 3f 00 00 00", R"({"type":"Json","data":[1,{"k":null},0.5]})"},
    {"92 a4 4a 73 6f 6e 82 a1 62 01 a1 61 02", R"({"type":"Json","data":{"a":2,"b":1}})"},
    {"92 a4 4a 73 6f 6e 82 a1 61 01 a1 61 02", R"({"type":"Json","data":{"a":2}})"},
    // A tag given by name in a one-entry map.
    {"82 a4 74 79 70 65 81 a4 4a 73 6f 6e c0 a4 64 61 74 61 01", R"({"type":"Json","data":1})"},
};

// The row of JSON text also shows that the tree parser hands back the first value, 123, although
// more bytes follow it.
TEST(ValueMsgpack, ReadsTheSameOnBothRoutes) {
    for (const auto& c : kBothRoutes) {
        EXPECT_EQ(read_straight(c.bytes), c.expected) << c.bytes;
        EXPECT_EQ(read_tree(c.bytes), c.expected) << c.bytes;
    }
}

TEST(ValueMsgpack, JsonContentRefusesBinsAndNonTextKeys) {
    // c4 01 00 is a bin of one byte, which has no counterpart in JSON.
    EXPECT_FALSE(value_from_msgpack(unhex("92 a4 4a 73 6f 6e c4 01 00")));
    // A map whose one key is the integer 1; JSON object keys must be strings.
    EXPECT_FALSE(value_from_msgpack(unhex("92 a4 4a 73 6f 6e 81 01 01")));
    // The array holds d4 01 00, an extension value, refused even when nested.
    EXPECT_FALSE(value_from_msgpack(unhex("92 a4 4a 73 6f 6e 91 d4 01 00")));
}

// Only straight from the bytes: a bin stands for an array, and a tag under
// "type" may be an index.
TEST(ValueMsgpack, StraightRouteTakesBinsAndIndexTags) {
    // One input with a separate expected text for each route.
    struct Split {
        std::string_view bytes;
        std::string_view straight;
        std::string_view tree;
    };
    // In the third row the whole input is a bin holding 03; taken as an array of one, its element
    // is variant index 3, Empty. In the last row index 1 under "type" means Json. Index tags
    // differ between routes only in this keyed form: in the array form, as in 92 01 01, both
    // accept them.
    const Split cases[] = {
        {"92 a5 42 79 74 65 73 c4 02 00 ff", R"({"type":"Bytes","data":[0,255]})",
         "ERR invalid type: byte array, expected a sequence"},
        {"92 a6 54 65 6e 73 6f 72 92 c4 01 07 c4 01 01", R"({"type":"Tensor","data":{"values":[7.0],"shape":[1]}})",
         "ERR invalid type: byte array, expected a sequence"},
        {"c4 01 03", R"({"type":"Empty"})", "ERR invalid type: byte array, expected adjacently tagged enum Value"},
        {"82 a4 74 79 70 65 01 a4 64 61 74 61 01", R"({"type":"Json","data":1})",
         "ERR invalid type: integer `1`, expected string or map"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_straight(c.bytes), c.straight) << c.bytes;
        // None of these errors carries the "(tree)" mark, so the bytes parse and the refusal comes
        // from value_from_content.
        EXPECT_EQ(read_tree(c.bytes), c.tree) << c.bytes;
    }
}

// Content before its tag is held as a tree and read by the buffered rules,
// where a bin is no array.
TEST(ValueMsgpack, HeldContentFollowsTheBufferedRules) {
    // With "data" first, the kind is not yet known when the content is met. An ordinary array
    // still reads as bytes.
    EXPECT_EQ(read_straight("82 a4 64 61 74 61 92 01 02 a4 74 79 70 65 a5 42 79 74 65 73"),
              R"({"type":"Bytes","data":[1,2]})");
    // The same key order with a bin fails, even on the straight route, which accepts a bin once
    // the tag has been read.
    EXPECT_EQ(read_straight("82 a4 64 61 74 61 c4 01 07 a4 74 79 70 65 a5 42 79 74 65 73"),
              "ERR invalid type: byte array, expected a sequence");
}

TEST(ValueMsgpack, TruncatedOrMalformedInputFailsCleanly) {
    const auto full = value_to_msgpack(Value::tensor({1.0, 2.5}, {2}));
    // The full encoding is 30 bytes, so n runs from 0, empty input, to 29, where the shape
    // announces one element and none follows. The bound leaves out the whole encoding, which would
    // read successfully.
    for (std::size_t n = 0; n < full.size(); ++n) {
        std::vector<std::uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(value_from_msgpack(cut)) << n;
    }
    // c1 is the one lead byte that MessagePack leaves unassigned.
    EXPECT_FALSE(value_from_msgpack(unhex("92 a4 4a 73 6f 6e c1")));
    // A header that claims four billion floats with nothing behind it.
    EXPECT_FALSE(value_from_msgpack(unhex("92 a6 54 65 6e 73 6f 72 92 dd ff ff ff ff")));
}

TEST(ValueMsgpack, NestingStopsAtTheDecoderLimit) {
    auto nested = [](int depth) {  // ["Json", [[...]]] with `depth` levels in all
        std::vector<std::uint8_t> b = {0x92, 0xa4, 'J', 's', 'o', 'n'};
        // The outer 92 is the first level, hence depth - 1 more. nested(3) is ["Json", [[null]]].
        // The depth must be at least 1, or the cast would turn a negative count into a huge one.
        b.insert(b.end(), static_cast<std::size_t>(depth - 1), 0x91);
        b.push_back(0xc0);
        return b;
    };
    // The pair 1023 and 1024 fixes the limit exactly, with the outer array counted as a level.
    EXPECT_TRUE(value_from_msgpack(nested(1023)));
    EXPECT_FALSE(value_from_msgpack(nested(1024)));
    // The tree parser must refuse the same depth itself, before value_from_content has anything to
    // read.
    auto tree = wire::parse_msgpack(nested(1024));
    EXPECT_FALSE(tree);
}

}  // namespace
}  // namespace vorn
