// Reading float texts: every way the JSON reader reads a float (a lone
// number, read_f64, a short list read element by element, a long list read in
// parts) gives exactly the bits std::from_chars gives for the same text, on
// the texts that are hard to round and on many random ones; the texts out of
// range keep their outcomes, and a text of a million digits is read without
// a copy of it.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "protocol/heap_count.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/json_writer.hpp"

namespace vorn::wire {
namespace {

std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

// std::from_chars's reading of the whole text, when that is a finite double
// without a range error.
std::optional<double> reference(std::string_view text) {
    double d = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

std::string bits_text(double d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(bits(d)));
    return buf;
}

// Checks a lone number through the general reader, read_f64, and short
// lists; `text` must be in range.
void expect_lone_readings(const std::string& text) {
    const auto want = reference(text);
    ASSERT_TRUE(want) << text;
    auto content = parse_content(text);
    ASSERT_TRUE(content) << text << ": " << content.error().message();
    ASSERT_EQ(content->kind(), Content::Kind::F64) << text;
    EXPECT_EQ(bits_text(content->as_f64()), bits_text(*want)) << "lone number " << text;
    JsonReader single(text);
    auto d = single.read_f64();
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(bits_text(*d), bits_text(*want)) << "read_f64 " << text;
    // Plain lists are read in one tight pass, spaced ones element by element.
    for (const std::string& list : {"[" + text + "," + text + "]", "[ " + text + " , " + text + " ]"}) {
        JsonReader r(list);
        auto got = r.read_f64_list(false);
        ASSERT_TRUE(got && got->size() == 2) << list;
        EXPECT_EQ(bits_text((*got)[1]), bits_text(*want)) << "short list " << list;
    }
}

// Checks the texts as one long list, long enough to be read in parts, each
// text repeated until it is.
void expect_long_list_readings(const std::vector<std::string>& texts) {
    std::string list = "[";
    std::vector<double> want;
    while (list.size() < (std::size_t{1} << 20)) {
        for (const std::string& t : texts) {
            if (want.size()) list += ',';
            list += t;
            want.push_back(*reference(t));
        }
    }
    list += ']';
    JsonReader r(list);
    auto got = r.read_f64_list(false);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (bits((*got)[i]) != bits(want[i])) {
            ADD_FAILURE() << "long list: " << texts[i % texts.size()] << " read as " << bits_text((*got)[i])
                          << ", from_chars " << bits_text(want[i]);
            return;
        }
    }
}

// Texts whose rounding is easy to get wrong, each also read negated.
const std::vector<std::string> kHardTexts = {
    // Decimal fractions and the classic sums.
    "0.1", "0.2", "0.3", "0.30000000000000004", "0.7", "2.675", "1.0", "1e0", "0.0", "0e0",
    // Ties between two doubles: to the even one, either way, exact and in fractions.
    "9007199254740993.0", "9007199254740995.0", "9007199254740993e0", "18014398509481986.0", "18014398509481990.0",
    "4503599627370496.5", "4503599627370497.5", "2251799813685248.25", "2251799813685248.75",
    "1.00000000000000011102230246251565404236316680908203125",
    "1.00000000000000011102230246251565404236316680908203124",
    "1.00000000000000011102230246251565404236316680908203126",
    "1.0000000000000002220446049250313080847263336181640625",
    // 2^53 and its neighbours.
    "9007199254740992.0", "9007199254740991.0", "9007199254740994.0", "9007199254740992e-22", "9007199254740992e22",
    "9007199254740993e-22", "9007199254740991e22",
    // The exact short path's edges: 10^22 and 10^23.
    "1e22", "1e23", "1e-22", "1e-23", "123456789e22", "123456789e-22", "8.98846567431158e307",
    // 17, 18, 19 and more significant digits.
    "0.12345678901234567", "1.2345678901234568", "0.123456789012345678", "1.23456789012345678",
    "1234567890123456789e-3", "9999999999999999999e0", "9999999999999999999.0", "1844674407370955161.5",
    "0.1234567890123456789", "12345678901234567890e-5", "18446744073709551615.0", "18446744073709551616e0",
    "0.12345678901234567890123456789", "3.141592653589793238462643383279502884197", "2.7182818284590452354e-100",
    // The ends of the range: the smallest subnormal, the largest subnormal,
    // the smallest normal (and the text between that rounds up to it), the
    // largest double (and a text just above it that still rounds to it).
    "5e-324", "4.9406564584124654e-324", "2.4703282292062328e-324", "1e-320", "2.2250738585072011e-308",
    "2.2250738585072012e-308", "2.2250738585072014e-308", "2.2250738585072009e-308", "1.7976931348623157e308",
    "1.7976931348623158e308", "1e308", "9.9999999999999999e307", "1e-307", "1e-308", "1e-323",
    // Leading and trailing zeros, long runs of them.
    "0.000000000000000000000000000001", "0.00000000000000000000000000000123456789012345678",
    "1.00000000000000000000000000000000000", "100000000000000000000000.0", "1000000000000000000000000e-24",
    "0.0000000000000000000000000000000000000000e+100", "0.000000000000000000000000000000000000001e+39",
    "00000000000000000000000000000000000000001e-1",
    // Exponents: signed, leading zeros, upper case.
    "1e+5", "1e-05", "1E5", "1.5E+005", "1e-0", "2.5e+16", "1.5E-7", "1e0000000000000000000000001",
    "1e-0000000000000000000000308", "12.5e-1", "0.5E+1",
    // Runs of digits of every length around the eight read at a time.
    "1234567.0", "12345678.0", "123456789.0", "0.1234567", "0.12345678", "0.123456789", "1234567812345678.0",
    "0.1234567812345678", "12345678.12345678", "87654321e-8",
};

TEST(FloatTextReading, HardTextsReadAsFromCharsHasThem) {
    std::vector<std::string> texts;
    for (const std::string& t : kHardTexts) {
        if (t.starts_with("0000")) continue;  // a leading zero: not JSON
        texts.push_back(t);
        texts.push_back("-" + t);
    }
    for (const std::string& t : texts) expect_lone_readings(t);
    expect_long_list_readings(texts);
    // A text that is not JSON stays refused, as before.
    EXPECT_FALSE(parse_content("00000000000000000000000000000000000000001e-1"));
}

// Texts from_chars reads with a range error: too small reads as zero of its
// sign, too large is refused where the number ends, on every path.
TEST(FloatTextReading, OutOfRangeTextsKeepTheirOutcomes) {
    struct RangeCase {
        std::string text;
        std::string outcome;
    };
    const std::vector<RangeCase> cases = {
        {"1e-400", "0.0"},
        {"-1e-400", "-0.0"},
        {"2.4703282292062327e-324", "0.0"},
        {"-2.4703282292062327e-324", "-0.0"},
        {"9999999999999999999e-343", "0.0"},
        {"1e-342", "0.0"},
        {"1.7976931348623159e308", "number out of range at line 1 column 22"},
        {"-1.7976931348623159e308", "number out of range at line 1 column 23"},
        {"1e309", "number out of range at line 1 column 5"},
        {"179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497792.0",
         "number out of range at line 1 column 311"},
    };
    for (const auto& [text, outcome] : cases) {
        auto content = parse_content(text);
        EXPECT_EQ(content ? format_f64(content->as_f64()) : content.error().message(), outcome) << text;
        const std::string list_text = "[" + text + "]";
        JsonReader r(list_text);
        auto list = r.read_f64_list(false);
        const bool error = outcome.find(" at line ") != std::string::npos;
        if (error) {
            ASSERT_FALSE(list) << text;
            const auto col = std::stoul(outcome.substr(outcome.rfind(' ') + 1));
            EXPECT_EQ(list.error().message(), outcome.substr(0, outcome.rfind(' ') + 1) + std::to_string(col + 1))
                << text;
        } else {
            ASSERT_TRUE(list && list->size() == 1) << text << ": " << (list ? "" : list.error().message());
            EXPECT_EQ(format_f64((*list)[0]), outcome) << text;
        }
    }
}

// Numbers of a million digits whose value, or whether they are in range at
// all, is decided by digits far past any prefix: each reads as it always did
// (a tie broken by a last digit, under- and overflow placed by the exponent),
// and reading one holds no copy of its text.
TEST(FloatTextReading, LongTextsReadAsBeforeWithoutACopyOfTheirDigits) {
    const std::string zeros(std::size_t{1} << 20, '0');
    // The power of ten that brings the digit after "0." and the zeros to 10^k.
    const auto past_zeros = [&](int k) { return std::to_string(static_cast<int>(zeros.size()) + 1 + k); };
    struct LongCase {
        std::string text;
        std::string outcome;  // empty: out of range, refused where the text ends
    };
    const std::vector<LongCase> cases = {
        // Under the smallest double: zero of its sign.
        {"0." + zeros + "1", "0.0"},
        {"-0." + zeros + "1", "-0.0"},
        {"0." + zeros + "1e400", "0.0"},
        {"1." + zeros + "1e-400", "0.0"},
        {"-1." + zeros + "1e-400", "-0.0"},
        {"0." + zeros + "1e" + past_zeros(-324), "0.0"},
        // Brought into range by the exponent.
        {"0." + zeros + "1e" + past_zeros(0), "1.0"},
        {"-0." + zeros + "1e" + past_zeros(-323), "-1e-323"},
        {"0." + zeros + "17976931348623157e" + past_zeros(308), "1.7976931348623157e+308"},
        {"1" + zeros + "e-" + std::to_string(zeros.size()), "1.0"},
        {std::string(400, '9') + "e-400", "1.0"},
        // Over the largest double.
        {"0." + zeros + "1e" + past_zeros(309), ""},
        {"-0." + zeros + "1e" + past_zeros(400), ""},
        {"1" + zeros, ""},
        {"1" + zeros + ".5", ""},
        {std::string(400, '9'), ""},
        // A tie between two doubles, broken by a last digit far past the others.
        {"9007199254740993." + zeros, "9007199254740992.0"},
        {"9007199254740993." + zeros + "1", "9007199254740994.0"},
        {"-9007199254740993." + zeros + "1e0", "-9007199254740994.0"},
    };
    for (const auto& [text, expected] : cases) {
        const std::string shown = text.substr(0, 24) + "...(" + std::to_string(text.size()) + " bytes)";
        const std::string outcome =
            expected.empty() ? "number out of range at line 1 column " + std::to_string(text.size()) : expected;
        {
            test::HeapPeak peak;
            auto content = parse_content(text);
            EXPECT_LT(peak.growth(), 64u << 10) << shown;
            EXPECT_EQ(content ? format_f64(content->as_f64()) : content.error().message(), outcome) << shown;
        }
        const std::string list_text = "[" + text + "]";
        test::HeapPeak peak;
        JsonReader r(list_text);
        auto list = r.read_f64_list(false);
        EXPECT_LT(peak.growth(), 64u << 10) << shown;
        if (expected.empty()) {
            EXPECT_FALSE(list) << shown;
        } else {
            ASSERT_TRUE(list && list->size() == 1) << shown << ": " << (list ? "" : list.error().message());
            EXPECT_EQ(format_f64((*list)[0]), outcome) << shown;
        }
    }
}

// Random texts in the forms writers use and in arbitrary decimal forms.
TEST(FloatTextReading, RandomTextsReadAsFromCharsHasThem) {
    std::mt19937_64 rng(20261215);
    std::vector<std::string> texts;
    // Doubles of every exponent, as our writer and as %.17g write them.
    for (int i = 0; i < 100000; ++i) {
        const double v = std::bit_cast<double>(rng());
        if (!std::isfinite(v)) continue;
        texts.push_back(format_f64(v));
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", v);
        texts.emplace_back(buf);
    }
    // Decimals of 1 to 25 digits with a point anywhere and an exponent or
    // not, mostly within the range of doubles.
    std::uniform_int_distribution<int> digit(0, 9);
    for (int i = 0; i < 100000; ++i) {
        std::string t = rng() % 2 ? "-" : "";
        const int n = 1 + static_cast<int>(rng() % 25);
        const int point = static_cast<int>(rng() % static_cast<unsigned>(n + 1));
        std::string digits;
        for (int k = 0; k < n; ++k) digits += static_cast<char>('0' + digit(rng));
        std::string int_part = point == 0 ? "0" : digits.substr(0, static_cast<std::size_t>(point));
        while (int_part.size() > 1 && int_part[0] == '0') int_part.erase(0, 1);
        t += int_part;
        if (point < n) t += "." + digits.substr(static_cast<std::size_t>(point));
        if (point == n || rng() % 2) {
            t += rng() % 2 ? "e" : "E";
            const int e = static_cast<int>(rng() % 700) - 350;
            t += e < 0 ? "-" : (rng() % 2 ? "+" : "");
            if (rng() % 4 == 0) t += "00";
            t += std::to_string(std::abs(e));
        }
        if (reference(t)) texts.push_back(std::move(t));
    }
    // Each text lone (every tenth: three readers each), in short lists, and
    // all of them as one long list.
    for (std::size_t i = 0; i < texts.size(); i += 10) {
        expect_lone_readings(texts[i]);
        if (HasFailure()) return;
    }
    for (std::size_t i = 0; i < texts.size(); i += 50) {
        std::string list = "[";
        std::vector<double> want;
        for (std::size_t k = i; k < std::min(i + 50, texts.size()); ++k) {
            if (k > i) list += ',';
            list += texts[k];
            want.push_back(*reference(texts[k]));
        }
        list += ']';
        JsonReader r(list);
        auto got = r.read_f64_list(false);
        ASSERT_TRUE(got && got->size() == want.size()) << list;
        for (std::size_t k = 0; k < want.size(); ++k) {
            ASSERT_EQ(bits_text((*got)[k]), bits_text(want[k])) << "short list " << texts[i + k];
        }
    }
    expect_long_list_readings(texts);
}

}  // namespace
}  // namespace vorn::wire
