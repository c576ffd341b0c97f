/*
 * Checks the exact text of JSON output: the writer functions append to a string the test owns,
 * which is then compared with the expected text. Single doubles go through f64_text, and its
 * result also serves as the yardstick for the list writer, so a list must equal its values written
 * singly and joined by commas. A table fixes known spellings, while reference_text rebuilds the
 * number rule from std::to_chars to judge over a million more doubles. Strings and a whole
 * document come last, for escaping, key order and number kinds.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vorn/wire/json_writer.hpp"
#include "vorn/wire/shortest_decimal.hpp"

namespace vorn::wire {
namespace {

std::string f64_text(double v) {
    std::string out;
    write_f64(out, v);
    return out;
}

// The power of ten of the first digit picks the layout: from -5 to 15 the number is written
// plainly, outside that with an exponent. So 1e15 is spelled out but 1e16 is not. The input
// 1234567890123456.7 is stored as 1234567890123456.75; endings .7 and .8 are equally near, and the
// even digit 8 is chosen.
TEST(FloatRule, WritesTheTableOfExamples) {
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},
        {-2.5, "-2.5"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {9007199254740992.0, "9007199254740992.0"},
        {123456.789, "123456.789"},
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
        {0.1 + 0.2, "0.30000000000000004"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {1.234e300, "1.234e+300"},
        {0.25, "0.25"},
        {-0.000012345, "-0.000012345"},
        {-0.00001234567890123456, "-0.00001234567890123456"},
        {1234567890123456.7, "1234567890123456.8"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {100.0, "100.0"},
        {10.5, "10.5"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(f64_text(v), text) << text;
}

TEST(FloatRule, WritesNonFiniteValuesAsNull) {
    EXPECT_EQ(f64_text(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(f64_text(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(f64_text(-std::numeric_limits<double>::infinity()), "null");
}

// The switch points differ from those of doubles: 1e-6f is still written plainly where the double
// takes an exponent, and 1e13f already has one where a double waits until 1e16.
TEST(FloatRule, ThirtyTwoBitFloatsUseTheirOwnPrecisionAndRange) {
    const std::pair<float, const char*> cases[] = {
        {1.0f, "1.0"}, {0.1f, "0.1"}, {1e-6f, "0.000001"}, {1e-7f, "1e-7"}, {1e12f, "1000000000000.0"},
        {1e13f, "1e+13"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(format_f32(v), text) << text;
}

// The rule laid out over std::to_chars's shortest digits: what the fast
// digit generation must agree with on every double.
std::string reference_text(double v) {
    if (!std::isfinite(v)) return "null";
    std::string out;
    // The sign goes out before the zero check, because -0.0 == 0 holds and must still give "-0.0".
    if (std::signbit(v)) out.push_back('-');
    if (v == 0) return out + "0.0";
    char buf[64];
    // to_chars adds no terminating null; the scan below ends at the 'e' that scientific format
    // always writes.
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string digits;
    const char* p = buf;
    for (; *p != 'e'; ++p) {
        if (*p != '.') digits.push_back(*p);
    }
    int exp = 0;
    // from_chars accepts a leading minus but not a plus, so a plus is stepped over first.
    std::from_chars(p + 1 + (p[1] == '+'), res.ptr, exp);
    const int n = static_cast<int>(digits.size());
    if (exp < -5 || exp > 15) {
        out += digits.substr(0, 1);
        if (n > 1) out += "." + digits.substr(1);
        return out + (exp < 0 ? "e-" : "e+") + std::to_string(std::abs(exp));
    }
    // With exp -5 and digits "1" this puts four zeros after the point: 0.00001.
    if (exp < 0) return out + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    // At least one digit falls after the point: 123456.789 has n = 9 and exp = 5, so it is split
    // after six digits.
    if (exp <= n - 2) {
        return out + digits.substr(0, static_cast<std::size_t>(exp + 1)) + "." +
               digits.substr(static_cast<std::size_t>(exp + 1));
    }
    // Whole numbers are padded up to the units place: 1e15 has n = 1 and exp = 15, giving fifteen
    // zeros before ".0".
    return out + digits + std::string(static_cast<std::size_t>(exp - n + 1), '0') + ".0";
}

TEST(FloatRule, AgreesWithToCharsOnEveryKindOfDouble) {
    std::vector<double> values;
    std::mt19937_64 rng(20240102);
    for (int i = 0; i < 1'000'000; ++i) values.push_back(std::bit_cast<double>(rng()));
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int i = 0; i < 200'000; ++i) values.push_back(unit(rng));
    // These ranges cross both switches of layout: i * 1e-7 passes 1e-5 and i * 1e13 passes 1e16.
    for (int i = 1; i < 100'000; ++i) {
        values.push_back(i);
        values.push_back(i / 1000.0);
        values.push_back(i * 1e-7);
        values.push_back(i * 1e13);
    }
    // Every binary exponent with the significands at and next to its edges:
    // subnormals, powers of two (whose lower neighbour is closer) and the largest.
    for (std::uint64_t e = 0; e < 2047; ++e) {
        for (std::uint64_t f : {0ull, 1ull, 2ull, 3ull, (1ull << 51), (1ull << 52) - 2, (1ull << 52) - 1}) {
            values.push_back(std::bit_cast<double>((e << 52) | f));
        }
    }
    for (int e = -325; e <= 308; ++e) values.push_back(std::pow(10.0, e));

    int mismatches = 0;
    for (double v : values) {
        const std::string expected = reference_text(v);
        const std::string got = f64_text(v);
        // Every mismatch is counted, but only the first ten are printed; hexfloat shows the exact
        // value.
        if (got != expected && ++mismatches <= 10) ADD_FAILURE() << std::hexfloat << v << ": " << got << " vs " << expected;
    }
    EXPECT_EQ(mismatches, 0);
}

// The value is digits times ten to the exponent, with digits a whole number: 0.5 is 5 and -1.
TEST(FloatRule, ShortestDecimalHasNoTrailingZeros) {
    EXPECT_EQ(shortest_decimal(1000.0).digits, 1u);
    EXPECT_EQ(shortest_decimal(1000.0).exponent, 3);
    EXPECT_EQ(shortest_decimal(0.5).digits, 5u);
    EXPECT_EQ(shortest_decimal(0.5).exponent, -1);
    EXPECT_EQ(shortest_decimal(5e-324).digits, 5u);
    EXPECT_EQ(shortest_decimal(5e-324).exponent, -324);
}

TEST(FloatList, IsTheValuesSeparatedByCommas) {
    const std::vector<double> values = {1.0, -0.0, std::nan(""), 1e16, 0.1, 123.456, 5e-324, 1e300};
    std::string expected = "[";
    for (std::size_t i = 0; i < values.size(); ++i) expected += (i ? "," : "") + f64_text(values[i]);
    std::string out = "[";
    write_f64_list(out, values);
    EXPECT_EQ(out, expected);
    // The list writer adds no brackets, so an empty list appends nothing.
    std::string empty;
    write_f64_list(empty, {});
    EXPECT_EQ(empty, "");
}

// A long list is written in parts at once; the text is the one the values
// give one by one, whatever falls where the parts meet.
TEST(FloatList, LongListsWrittenInPartsAreTheValuesOneByOne) {
    const double specials[] = {1.0, -0.0, std::nan(""), -std::numeric_limits<double>::infinity(), 1e16, 1e-7,
                               5e-324, 0.1, 3.0, 1e300};
    std::mt19937_64 rng(11);
    for (std::size_t n : {std::size_t{1} << 16, (std::size_t{1} << 17) + 3, std::size_t{300001}}) {
        std::vector<double> values(n);
        // Every 89th value is a special one, in rotation; the rest are 53-bit integers, exact as
        // doubles, scaled by a power of two from -200 to 99.
        for (std::size_t i = 0; i < n; ++i)
            values[i] = i % 89 == 0 ? specials[(i / 89) % std::size(specials)]
                                    : std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 300) - 200);
        std::string expected = "[";
        for (std::size_t i = 0; i < n; ++i) expected += (i ? "," : "") + f64_text(values[i]);
        std::string out = "[";
        write_f64_list(out, values);
        EXPECT_EQ(out, expected) << n;
    }
}

TEST(JsonStrings, EscapeOnlyWhatMustBeEscaped) {
    std::string out;
    // The length is given because the embedded null would otherwise end the string; é takes two
    // bytes and the emoji four, making 21.
    write_string(out, std::string("a\"b\\c/\b\f\n\r\t\x01\x1f\x7f\0é😀", 21));
    EXPECT_EQ(out, "\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\u0000é😀\"");
}

TEST(JsonDocuments, AreCompactWithSortedKeysAndKindsKept) {
    JsonObject obj;
    obj.set("b", Json(std::uint64_t{1}));
    obj.set("a", Json(JsonArray{Json(true), Json(), Json(std::int64_t{-3}), Json(2.0), Json("x")}));
    EXPECT_EQ(to_text(Json(std::move(obj))), R"({"a":[true,null,-3,2.0,"x"],"b":1})");
}

}  // namespace
}  // namespace vorn::wire
