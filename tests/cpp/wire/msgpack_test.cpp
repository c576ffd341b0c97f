// MessagePack writer and reader. The expected bytes of the writer were taken
// from the Python msgpack package, so what we write is what a stranger reads.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/msgpack_reader.hpp"
#include "vorn/wire/msgpack_writer.hpp"

namespace vorn::wire {
namespace {

// Turns spaced hex pairs into bytes. A pair takes two steps of i, one here and one in the loop
// header, so "cc 80" reads at 0, skips the space at 2 and reads at 3. Digits of a pair must stand
// together.
std::vector<std::uint8_t> hex(const std::string& s) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < s.size() + 1; ++i) {
        if (s[i] == ' ') continue;
        out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
        ++i;
    }
    return out;
}

// is_signed picks the writer call, sint or uint; the value for the other call is left 0 and not
// read.
struct IntCase {
    std::int64_t signed_value;
    std::uint64_t unsigned_value;
    bool is_signed;
    std::string bytes;
};

// The cases sit on both sides of each change of width. A non-negative value given to sint takes
// the unsigned form, so 300 is cd 01 2c, while -32 still fits one byte and -33 needs d0.
TEST(MsgPackWriter, IntegersTakeTheirShortestForm) {
    const std::vector<IntCase> cases = {
        {0, 0, false, "00"},
        {0, 127, false, "7f"},
        {0, 128, false, "cc 80"},
        {0, 255, false, "cc ff"},
        {0, 256, false, "cd 01 00"},
        {0, 65535, false, "cd ff ff"},
        {0, 65536, false, "ce 00 01 00 00"},
        {0, 4294967295u, false, "ce ff ff ff ff"},
        {0, 4294967296u, false, "cf 00 00 00 01 00 00 00 00"},
        {0, std::numeric_limits<std::uint64_t>::max(), false, "cf ff ff ff ff ff ff ff ff"},
        {5, 0, true, "05"},
        {300, 0, true, "cd 01 2c"},
        {-1, 0, true, "ff"},
        {-32, 0, true, "e0"},
        {-33, 0, true, "d0 df"},
        {-128, 0, true, "d0 80"},
        {-129, 0, true, "d1 ff 7f"},
        {-32768, 0, true, "d1 80 00"},
        {-32769, 0, true, "d2 ff ff 7f ff"},
        {-2147483648LL, 0, true, "d2 80 00 00 00"},
        {-2147483649LL, 0, true, "d3 ff ff ff ff 7f ff ff ff"},
        {std::numeric_limits<std::int64_t>::min(), 0, true, "d3 80 00 00 00 00 00 00 00"},
    };
    for (const auto& c : cases) {
        MsgPackWriter w;
        if (c.is_signed) w.sint(c.signed_value); else w.uint(c.unsigned_value);
        EXPECT_EQ(w.bytes(), hex(c.bytes)) << c.bytes;
    }
}

// Strings keep the one-byte header up to length 31, arrays and maps only up to 15. Strings also
// have an 8-bit length form that the other two lack, so at 32 a string starts d9 20 but an array
// dc 00 20.
TEST(MsgPackWriter, LengthHeadersTakeTheirShortestForm) {
    struct Len {
        std::size_t n;
        std::string str, arr, map;
    };
    const std::vector<Len> cases = {
        {0, "a0", "90", "80"},
        {15, "af", "9f", "8f"},
        {16, "b0", "dc 00 10", "de 00 10"},
        {31, "bf", "dc 00 1f", "de 00 1f"},
        {32, "d9 20", "dc 00 20", "de 00 20"},
        {255, "d9 ff", "dc 00 ff", "de 00 ff"},
        {256, "da 01 00", "dc 01 00", "de 01 00"},
        {65535, "da ff ff", "dc ff ff", "de ff ff"},
        {65536, "db 00 01 00 00", "dd 00 01 00 00", "df 00 01 00 00"},
    };
    for (const auto& c : cases) {
        MsgPackWriter s;
        s.str(std::string(c.n, 'a'));
        auto head = hex(c.str);
        // Only the header is compared byte for byte; the total size then shows that the n
        // characters follow it.
        EXPECT_EQ(std::vector<std::uint8_t>(s.bytes().begin(), s.bytes().begin() + static_cast<long>(head.size())), head);
        EXPECT_EQ(s.bytes().size(), head.size() + c.n);
        MsgPackWriter a;
        // Headers are written without elements, so the whole output is the header.
        a.array_header(c.n);
        EXPECT_EQ(a.bytes(), hex(c.arr)) << c.n;
        MsgPackWriter m;
        m.map_header(c.n);
        EXPECT_EQ(m.bytes(), hex(c.map)) << c.n;
    }
    MsgPackWriter b;
    // 256 is the first length past the 8-bit form, so the marker is the 16-bit one, c5.
    b.bin(std::vector<std::uint8_t>(256, 1));
    EXPECT_EQ(b.bytes()[0], 0xc5);
}

TEST(MsgPackWriter, FloatsAreNeverShortened) {
    MsgPackWriter w;
    w.f64(1.0);
    w.f32(1.5f);
    EXPECT_EQ(w.bytes(), hex("cb 3f f0 00 00 00 00 00 00 ca 3f c0 00 00"));
    MsgPackWriter nan;
    // A NaN with extra payload bits, to show that the writer copies the bits and does not replace
    // them with a standard NaN.
    double quiet = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});
    nan.f64(quiet);
    EXPECT_EQ(nan.bytes(), hex("cb 7f f8 00 00 00 00 01 23"));
}

// f64_list writes the items alone, without an array header: after uint(7) the bytes are 07 and
// then the same nine bytes per value that f64 gives.
TEST(MsgPackFloatLists, WriteAndReadTheSameBytesAsOneFloatAtATime) {
    const std::vector<double> values = {1.0, -0.0, 2.5, std::bit_cast<double>(std::uint64_t{0x7ff8000000000123}), 1e300};
    MsgPackWriter one_by_one;
    for (double v : values) one_by_one.f64(v);
    MsgPackWriter listed;
    listed.uint(7);
    listed.f64_list(values);
    std::vector<std::uint8_t> expected = {0x07};
    expected.insert(expected.end(), one_by_one.bytes().begin(), one_by_one.bytes().end());
    EXPECT_EQ(listed.bytes(), expected);

    MsgPackReader r(listed.bytes());
    double d = 0;
    EXPECT_FALSE(r.next_f64(d));  // an integer first: nothing consumed
    EXPECT_EQ(r.next().value().u, 7u);
    for (double v : values) {
        ASSERT_TRUE(r.next_f64(d));
        // Bits are compared, since NaN is unequal to itself and -0.0 equals 0.0.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(d), std::bit_cast<std::uint64_t>(v));
    }
    EXPECT_FALSE(r.next_f64(d));  // at the end
    // The marker cb promises eight bytes but four follow; the failed read must leave the offset at
    // 0.
    const auto cut = hex("cb 3f f0 00 00");
    MsgPackReader truncated(cut);
    EXPECT_FALSE(truncated.next_f64(d));
    EXPECT_EQ(truncated.offset(), 0u);
}

TEST(MsgPackWriter, JsonDocumentsAsNativeItemsWithSortedKeys) {
    MsgPackWriter w;
    w.json(parse_json(R"({"b":[true,null],"a":1})").value());
    EXPECT_EQ(w.bytes(), hex("82 a1 61 01 a1 62 92 c3 c0"));
    MsgPackWriter n;
    n.json(parse_json(R"([-1,-33,300,0.5])").value());
    EXPECT_EQ(n.bytes(), hex("94 ff d0 df cd 01 2c cb 3f e0 00 00 00 00 00 00"));
}

// Descriptions depend on the decoded content, not just the marker: a1 ff is a string whose byte is
// not valid UTF-8, so it reads as a byte array, and the extension forms d4 and c7 read as a
// newtype struct. The 32-bit float 0.1 is described by its value widened to a double.
TEST(MsgPackReader, ReadsEveryFormIntoContent) {
    auto c = parse_msgpack(hex("82 a1 61 01 a1 62 92 c3 c0")).value();
    ASSERT_TRUE(c.is_map());
    EXPECT_EQ(c.as_map()[0].first.as_str(), "a");
    EXPECT_EQ(c.as_map()[1].second.as_seq()[1].describe(), "unit value");
    struct Item {
        std::string bytes;
        std::string described;
    };
    const std::vector<Item> items = {
        {"c0", "unit value"},
        {"c3", "boolean `true`"},
        {"7f", "integer `127`"},
        {"cd 01 2c", "integer `300`"},
        {"d0 05", "integer `5`"},
        {"e0", "integer `-32`"},
        {"d3 80 00 00 00 00 00 00 00", "integer `-9223372036854775808`"},
        {"cb 3f f0 00 00 00 00 00 00", "floating point `1.0`"},
        {"cb 43 41 c3 79 37 e0 80 00", "floating point `10000000000000000.0`"},
        {"ca 3d cc cc cd", "floating point `0.10000000149011612`"},
        {"cb 7f f8 00 00 00 00 00 00", "floating point `NaN`"},
        {"a2 68 69", "string \"hi\""},
        {"a1 ff", "byte array"},
        {"c4 01 00", "byte array"},
        {"90", "sequence"},
        {"80", "map"},
        {"d4 01 00", "newtype struct"},
        {"c7 00 05", "newtype struct"},
    };
    for (const auto& it : items) {
        auto got = parse_msgpack(hex(it.bytes));
        ASSERT_TRUE(got) << it.bytes << ": " << got.error().message();
        EXPECT_EQ(got->describe(), it.described) << it.bytes;
    }
    // The form records the width on the wire, not the smallest that fits: 5 sent as cd 00 05 stays
    // U16.
    EXPECT_EQ(parse_msgpack(hex("d0 05")).value().int_form(), IntForm::I8);
    EXPECT_EQ(parse_msgpack(hex("cd 00 05")).value().int_form(), IntForm::U16);
    EXPECT_EQ(parse_msgpack(hex("ca 3f c0 00 00")).value().as_f32(), 1.5f);
}

TEST(MsgPackReader, BytesAfterTheMessageAreNotExamined) {
    // 91 01 is already a complete array; the c1 behind it would be refused if it were read.
    auto c = parse_msgpack(hex("91 01 c1 ff"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->as_seq().size(), 1u);
}

// Each 0x91 is an array holding the next one and the final 0x90 is an empty array, which counts as
// a level too: levels = 3 gives 91 91 90. levels must be at least 1, or the count wraps to a huge
// size.
std::vector<std::uint8_t> nested_arrays(int levels) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(levels - 1), 0x91);
    out.push_back(0x90);
    return out;
}

TEST(MsgPackReader, AllowsExactly1023Levels) {
    EXPECT_TRUE(parse_msgpack(nested_arrays(1023)));
    auto deep = parse_msgpack(nested_arrays(1024));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), "depth limit exceeded");
    std::vector<std::uint8_t> maps;
    // Each 81 00 opens a map with key 0 whose value is the next map, 1024 in all. The nil at the
    // centre adds no level, so removing one pair from the front gives 1023 and the parse succeeds.
    for (int i = 0; i < 1024; ++i) {
        maps.push_back(0x81);
        maps.push_back(0x00);
    }
    maps.push_back(0xc0);
    EXPECT_FALSE(parse_msgpack(maps));
    maps.erase(maps.begin(), maps.begin() + 2);
    EXPECT_TRUE(parse_msgpack(maps));
    // skip builds no tree but must keep the same limit as parse_msgpack.
    auto too_deep = nested_arrays(1024);
    MsgPackReader skipper(too_deep);
    EXPECT_FALSE(skipper.skip());
    auto deep_enough = nested_arrays(1023);
    MsgPackReader skip_ok(deep_enough);
    EXPECT_TRUE(skip_ok.skip());
    EXPECT_TRUE(skip_ok.at_end());
}

TEST(MsgPackReader, TruncatedInputFailsCleanlyAtEveryLength) {
    MsgPackWriter w;
    // Three entries mean six items: "values" with an array of two floats, the 40-character string
    // with the binary, and -70000 with 2^40. Together they need headers and payloads of many
    // widths, so cuts fall inside each kind.
    w.map_header(3);
    w.str("values");
    w.array_header(2);
    w.f64(1.5);
    w.f32(2.5f);
    w.str(std::string(40, 'x'));
    w.bin(std::vector<std::uint8_t>(300, 7));
    w.sint(-70000);
    w.uint(1ull << 40);
    const auto& full = w.bytes();
    ASSERT_TRUE(parse_msgpack(full));
    // The map count stands at the front, so every shorter prefix, the empty one included, is
    // missing something and must fail in both the parser and skip.
    for (std::size_t n = 0; n < full.size(); ++n) {
        std::vector<std::uint8_t> cut(full.begin(), full.begin() + static_cast<long>(n));
        EXPECT_FALSE(parse_msgpack(cut)) << "length " << n;
        MsgPackReader r(cut);
        EXPECT_FALSE(r.skip()) << "length " << n;
    }
}

TEST(MsgPackReader, LyingLengthHeadersDoNotReserveMemory) {
    // Headers claiming four billion elements with nothing behind them.
    for (std::string bytes : {"dd ff ff ff ff", "df ff ff ff ff", "db ff ff ff ff", "c6 ff ff ff ff", "c9 ff ff ff ff 01"}) {
        EXPECT_FALSE(parse_msgpack(hex(bytes))) << bytes;
    }
    // The second argument is the element size, and the advance reservation is capped at 1 MiB:
    // 1048576 / 8 = 131072 elements. Small counts such as 10 pass unchanged.
    EXPECT_EQ(cautious_count(4'000'000'000u, 8), 131072u);
    EXPECT_EQ(cautious_count(4'000'000'000u, 1), 1048576u);
    EXPECT_EQ(cautious_count(10, 8), 10u);
}

TEST(MsgPackReader, RefusesTheReservedMarker) {
    EXPECT_FALSE(parse_msgpack(hex("c1")));
    // The marker is refused as an element too, after a valid first one.
    EXPECT_FALSE(parse_msgpack(hex("92 01 c1")));
}

// For an array, next gives just the header with its count; the elements come from further calls.
// peek shows the binary item without consuming it, so the next call returns it again, and leave
// follows once both elements are read.
TEST(MsgPackReader, StreamsItemsOneAtATime) {
    auto bytes = hex("92 a6 54 65 6e 73 6f 72 c4 02 01 02");
    MsgPackReader r(bytes);
    auto head = r.next().value();
    EXPECT_EQ(head.kind, MsgPackItem::Kind::Array);
    EXPECT_EQ(head.count, 2u);
    auto tag = r.next().value();
    EXPECT_EQ(tag.kind, MsgPackItem::Kind::Str);
    EXPECT_EQ(tag.bytes, "Tensor");
    auto peeked = r.peek().value();
    EXPECT_EQ(peeked.kind, MsgPackItem::Kind::Bin);
    auto bin = r.next().value();
    EXPECT_EQ(bin.bytes.size(), 2u);
    r.leave();
    EXPECT_TRUE(r.at_end());
}

TEST(MsgPackRoundTrip, WriterOutputReadsBackAsTheSameDocument) {
    // The two large integers are the extremes of their kinds: the first fits only uint64 and the
    // second only int64, so a detour through the other type or a double would break the equality.
    auto doc = parse_json(R"({"a":[1,-2,2.5,"x",true,null,{}],"b":{"c":18446744073709551615,"d":-9223372036854775808}})")
                   .value();
    MsgPackWriter w;
    w.json(doc);
    auto c = parse_msgpack(w.bytes()).value();
    EXPECT_EQ(read_json(c).value(), doc);
}

}  // namespace
}  // namespace vorn::wire
