// Arrays of numbers and nulls are held packed in the buffered tree. Whatever
// the packing, every reader must see what the element-by-element tree gave:
// the same elements (kind, MessagePack form, value), the same descriptions,
// the same first error.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vorn/wire/codec.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/msgpack_reader.hpp"
#include "vorn/wire/msgpack_writer.hpp"

namespace vorn::wire {
namespace {

// "[e,e,...]" with `n` copies of `fill` and `at` placed at index `where`.
std::string json_array(std::size_t n, std::string_view fill, std::size_t where = 0, std::string_view at = {}) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out.push_back(',');
        out.append(i == where && !at.empty() ? at : fill);
    }
    out.push_back(']');
    return out;
}

// The tree built node by node, through a Json document (arrays keep order).
Content nodes_of(std::string_view text) { return content_from_json(parse_json(text).value()); }

std::string outcome(const WireResult<std::vector<double>>& r) {
    if (!r) return r.error().message();
    std::string out;
    for (double d : *r) out += std::isnan(d) ? "NaN," : std::to_string(d) + ",";
    return out;
}
std::string outcome(const WireResult<std::vector<std::uint64_t>>& r) {
    if (!r) return r.error().message();
    std::string out;
    for (auto u : *r) out += std::to_string(u) + ",";
    return out;
}

TEST(PackedNumbers, JsonArraysReadAsTheirNodes) {
    struct Case {
        std::string text;
        bool packed;
    };
    const Case cases[] = {
        {json_array(40, "1.5"), true},
        {json_array(40, "7"), true},
        {json_array(40, "-3"), true},
        {json_array(40, "0.25", 5, "12"), true},                     // mixed integers and floats
        {json_array(40, "0.25", 39, "null"), true},                  // a null inside
        {json_array(40, "1", 20, "18446744073709551616"), true},     // too wide for 64 bits: a float
        {json_array(40, "-1", 3, "-9223372036854775809"), true},
        {json_array(40, "2.0", 30, "\"x\""), false},                 // a string after packing began
        {json_array(40, "2.0", 2, "[1]"), false},
        {json_array(15, "2.0"), false},                              // too short to pack
        {json_array(16, "2.0"), true},
        {"[1,2,3]", false},
        {"[]", false},
    };
    for (const auto& c : cases) {
        auto tree = parse_content(c.text);
        ASSERT_TRUE(tree) << c.text;
        EXPECT_EQ(tree->packed() != nullptr, c.packed) << c.text;
        const Content want = nodes_of(c.text);
        EXPECT_EQ(*tree, want) << c.text;
        ASSERT_EQ(tree->as_seq().size(), want.as_seq().size());
        for (std::size_t i = 0; i < want.as_seq().size(); ++i) {
            EXPECT_EQ(tree->as_seq()[i].describe(), want.as_seq()[i].describe());
        }
        EXPECT_EQ(read_json(*tree), read_json(want)) << c.text;
    }
}

TEST(PackedNumbers, MsgPackElementsKeepTheirForms) {
    MsgPackWriter w;
    w.array_header(40);
    std::vector<std::uint8_t> tail = {
        0x05,                    // positive fixint
        0xcc, 0xc8,              // uint 8
        0xcd, 0x01, 0x00,        // uint 16
        0xd0, 0x02,              // int 8 holding 2
        0xff,                    // negative fixint
        0xd1, 0xff, 0x00,        // int 16
        0xca, 0x3f, 0xc0, 0, 0,  // float 32 1.5
        0xc0,                    // nil
    };
    for (int i = 0; i < 32; ++i) w.f64(0.5 * i);
    w.raw(tail);
    const auto bytes = w.take();
    auto tree = parse_msgpack(bytes);
    ASSERT_TRUE(tree);
    ASSERT_NE(tree->packed(), nullptr);
    constexpr auto o = Origin::MsgPack;
    ContentSeq want;
    for (int i = 0; i < 32; ++i) want.push_back(Content::f64(0.5 * i, o));
    want.push_back(Content::unsigned_int(5, o, IntForm::U8));
    want.push_back(Content::unsigned_int(200, o, IntForm::U8));
    want.push_back(Content::unsigned_int(256, o, IntForm::U16));
    want.push_back(Content::signed_int(2, o, IntForm::I8));
    want.push_back(Content::signed_int(-1, o, IntForm::I8));
    want.push_back(Content::signed_int(-256, o, IntForm::I16));
    want.push_back(Content::f32(1.5f, o));
    want.push_back(Content::null(o));
    ASSERT_EQ(tree->as_seq(), want);
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(tree->as_seq()[i].int_form(), want[i].int_form()) << i;
        EXPECT_EQ(tree->as_seq()[i].kind(), want[i].kind()) << i;
    }
    EXPECT_EQ(tree->as_seq()[36].describe(), "integer `-1`");
    EXPECT_EQ(tree->as_seq()[38].describe(), "floating point `1.5`");
    EXPECT_EQ(tree->as_seq()[39].describe(), "unit value");
    // Nested inside a map the same: the array is a value like any other.
    MsgPackWriter m;
    m.map_header(1);
    m.str("v");
    m.raw(bytes);
    auto in_map = parse_msgpack(m.take());
    ASSERT_TRUE(in_map);
    EXPECT_EQ(in_map->as_map()[0].second.as_seq(), want);
}

// A float 64 run cut off by the end of the input fails like any truncated item.
TEST(PackedNumbers, TruncatedFloatRunFails) {
    MsgPackWriter w;
    w.array_header(40);
    for (int i = 0; i < 40; ++i) w.f64(i);
    auto bytes = w.take();
    bytes.resize(bytes.size() - 4);
    EXPECT_FALSE(parse_msgpack(bytes));
    bytes.resize(3 + 9 * 20);
    EXPECT_FALSE(parse_msgpack(bytes));
}

// The list readers on packed cells give what the element readers give on
// the nodes: values, and the first failing element's error.
TEST(PackedNumbers, ListReadersAgreeWithElementReaders) {
    auto each_f64 = [](const Content& c, bool null_as_nan) -> WireResult<std::vector<double>> {
        std::vector<double> out;
        for (const auto& e : c.as_seq()) {
            WIRE_TRY(double d, null_as_nan ? read_f64_or_null(e) : read_f64(e));
            out.push_back(d);
        }
        return out;
    };
    auto each_unsigned = [](const Content& c, IntWidth w) -> WireResult<std::vector<std::uint64_t>> {
        std::vector<std::uint64_t> out;
        for (const auto& e : c.as_seq()) {
            WIRE_TRY(auto u, read_unsigned(e, w));
            out.push_back(u);
        }
        return out;
    };
    const std::string texts[] = {
        json_array(30, "1.5"),
        json_array(30, "3"),
        json_array(30, "1.5", 7, "null"),
        json_array(30, "1.5", 4, "2"),
        json_array(30, "200", 9, "256"),
        json_array(30, "200", 9, "-1"),
        json_array(30, "200", 9, "2.5"),
        json_array(30, "1", 29, "18446744073709551616"),
        json_array(30, "1", 12, "18446744073709551615"),
        json_array(30, "1.5", 12, "true"),
    };
    for (const auto& text : texts) {
        auto tree = parse_content(text).value();
        const Content nodes = nodes_of(text);
        for (bool nan : {false, true}) {
            EXPECT_EQ(outcome(read_f64_list(tree, nan)), outcome(each_f64(nodes, nan))) << text;
        }
        for (IntWidth w : {IntWidth::U8, IntWidth::U64, IntWidth::Usize}) {
            EXPECT_EQ(outcome(read_unsigned_list(tree, w)), outcome(each_unsigned(nodes, w))) << text;
        }
    }
    // The texts themselves, for a mixed array, a null inside and an integer too wide.
    auto mixed = parse_content(json_array(30, "200", 9, "2.5")).value();
    EXPECT_EQ(read_unsigned_list(mixed, IntWidth::Usize).error().message(),
              "invalid type: floating point `2.5`, expected usize");
    auto with_null = parse_content(json_array(30, "1.5", 7, "null")).value();
    EXPECT_EQ(read_f64_list(with_null, false).error().message(), "invalid type: null, expected f64");
    EXPECT_TRUE(std::isnan(read_f64_list(with_null, true).value()[7]));
    auto wide = parse_content(json_array(30, "200", 9, "256")).value();
    EXPECT_EQ(read_unsigned_list(wide, IntWidth::U8).error().message(), "invalid value: integer `256`, expected u8");
    auto negative = parse_content(json_array(30, "200", 9, "-1")).value();
    EXPECT_EQ(read_unsigned_list(negative, IntWidth::U8).error().message(), "invalid value: integer `-1`, expected u8");
    EXPECT_EQ(read_f64_list(Content::str("x"), true).error().message(), "invalid type: string \"x\", expected a sequence");

    // MessagePack: nil is "unit value".
    MsgPackWriter w;
    w.array_header(20);
    for (int i = 0; i < 19; ++i) w.f64(i);
    w.nil();
    auto mp = parse_msgpack(w.take()).value();
    ASSERT_NE(mp.packed(), nullptr);
    EXPECT_EQ(read_f64_list(mp, false).error().message(), "invalid type: unit value, expected f64");
}

TEST(PackedNumbers, FloatListFieldsReadThroughTheListReader) {
    std::vector<double> v;
    auto tree = parse_content(json_array(20, "0.5", 3, "null")).value();
    EXPECT_EQ(Codec<std::vector<double>>::read(tree, v).error().message(), "invalid type: null, expected f64");
    ASSERT_TRUE((ListCodec<double, F64OrNullCodec>::read(tree, v)));
    EXPECT_EQ(v.size(), 20u);
    EXPECT_TRUE(std::isnan(v[3]));
    EXPECT_EQ(v[4], 0.5);
}

// A long list past what its length header lets a reader pre-size, filled
// as the MessagePack reader fills it: before each element a run of float
// 64s bounded by the elements and bytes left, else one other number. Room
// is made a few times, not once an element: each move of the cells copies
// all of them, and a move per element made an upload of 150,000 small
// integers take seconds.
TEST(PackedNumbers, LongListsAreFilledWithAFewMovesOfTheirCells) {
    constexpr std::size_t n = 300'000;
    struct Case {
        const char* name;
        std::function<bool(std::size_t)> is_float;
    };
    const Case cases[] = {
        {"small integers", [](std::size_t) { return false; }},
        {"floats and integers in turn", [](std::size_t i) { return i % 2 == 0; }},
        {"a run of floats, then integers", [](std::size_t i) { return i < 20; }},
        {"integers, then floats", [](std::size_t i) { return i >= n / 2; }},
        {"floats", [](std::size_t) { return true; }},
    };
    // Above the handful that growing twofold takes, far below one an
    // element; past it a case stops (each move copies the whole list).
    constexpr std::size_t kMostMoves = 8;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t bytes_left = 0;
        for (std::size_t i = 0; i < n; ++i) bytes_left += c.is_float(i) ? 9 : 1;
        NumberCells cells(Origin::MsgPack);
        cells.reserve(cautious_count(n, sizeof(std::uint64_t)));
        const std::uint64_t* block = cells.words().data();
        std::size_t moves = 0;
        std::size_t copied = 0;
        std::size_t k = 0;
        while (k < n && moves <= kMostMoves) {
            const std::size_t held = cells.size();
            const std::size_t room = std::min(n - k, bytes_left / 9);
            const std::size_t run = cells.append_f64_while(
                room,
                [&](std::uint64_t& bits) {
                    if (!c.is_float(k)) return false;
                    bits = std::bit_cast<std::uint64_t>(0.5 * static_cast<double>(k));
                    bytes_left -= 9;
                    ++k;
                    return true;
                },
                room == n - k);
            if (run == 0) {
                cells.push_unsigned(k, IntForm::U32);
                bytes_left -= 1;
                ++k;
            }
            if (cells.words().data() != block) {
                block = cells.words().data();
                ++moves;
                copied += held;
            }
        }
        EXPECT_LE(moves, kMostMoves);
        if (moves > kMostMoves) continue;
        EXPECT_LE(copied, 2 * n);
        ASSERT_EQ(cells.size(), n);
        for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{19}, std::size_t{20}, n / 2, n - 1}) {
            const Content want = c.is_float(i) ? Content::f64(0.5 * static_cast<double>(i), Origin::MsgPack)
                                               : Content::unsigned_int(i, Origin::MsgPack, IntForm::U32);
            EXPECT_EQ(cells.element(i), want) << i;
        }
    }
    // A list of floats alone, longer than its header pre-sized (by less
    // than twice or more), holds no spare room: its run's bound is the
    // rest of the list.
    for (const std::size_t count : {n, std::size_t{200'000}}) {
        NumberCells floats(Origin::MsgPack);
        floats.reserve(cautious_count(count, sizeof(std::uint64_t)));
        std::size_t given = 0;
        EXPECT_EQ(floats.append_f64_while(
                      count,
                      [&](std::uint64_t& bits) {
                          bits = given++;
                          return true;
                      },
                      true),
                  count);
        EXPECT_EQ(floats.words().capacity(), count);
    }
}

TEST(PackedNumbers, ExpansionIsSharedSafelyAndCopiesStayEqual) {
    const Content tree = parse_content(json_array(1000, "0.125", 500, "-4")).value();
    ASSERT_NE(tree.packed(), nullptr);
    std::vector<const ContentSeq*> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&, t] { seen[t] = &tree.as_seq(); });
    }
    for (auto& th : threads) th.join();
    for (auto* s : seen) EXPECT_EQ(s, seen[0]);  // expanded once
    EXPECT_EQ(seen[0]->at(500), Content::signed_int(-4));

    Content copy = tree;
    EXPECT_EQ(copy, tree);
    copy.as_seq()[0] = Content::str("changed");  // a copy of its own to change
    EXPECT_EQ(copy.packed(), nullptr);
    EXPECT_NE(copy, tree);
    EXPECT_EQ(tree.as_seq()[0], Content::f64(0.125));
}

}  // namespace
}  // namespace vorn::wire
