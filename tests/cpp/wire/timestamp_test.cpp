// Timestamps of metric records and load snapshots: the written form (fraction
// widths, leap second as second 60, signed years) and the lenient reader with
// its own texts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "vorn/wire/timestamp.hpp"

namespace vorn::wire {
namespace {

using namespace std::chrono;

// Checks timestamps both ways between text and a pair of whole UTC seconds and nanoseconds. The
// helper builds values from calendar parts, and the tests hand them to format_timestamp or compare
// them with what parse_timestamp returns. A nanosecond count of 1,000,000,000 or more marks a leap
// second: it is kept on second 59 and written as second 60, so 1,500,000,000 comes out as 60.500.
// The helper passes its nanoseconds on unchanged, and the calendar types it uses bound the years
// it can build.
Timestamp at(int y, unsigned m, unsigned d, int hh, int mm, int ss, std::uint32_t ns = 0) {
    const sys_seconds secs = sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
    return Timestamp{secs, ns};
}

TEST(TimestampWriter, FractionInTheFewestOfThreeSixOrNineDigits) {
    struct Case {
        Timestamp t;
        std::string text;
    };
    // The width is the shortest that loses nothing: 250,000,000 ns is .250, 123,000 needs six
    // digits and 7 needs nine, while a zero fraction drops the point as well. Years are padded to
    // four digits, and a sign appears below 0 or above 9999.
    const std::vector<Case> cases = {
        {at(2024, 5, 5, 6, 7, 9, 120'000'000), "2024-05-05T06:07:09.120Z"},
        {at(2024, 5, 5, 6, 7, 9), "2024-05-05T06:07:09Z"},
        {at(2024, 5, 5, 6, 7, 9, 250'000'000), "2024-05-05T06:07:09.250Z"},
        {at(2024, 5, 5, 6, 7, 9, 123'000), "2024-05-05T06:07:09.000123Z"},
        {at(2024, 5, 5, 6, 7, 9, 1'000), "2024-05-05T06:07:09.000001Z"},
        {at(2024, 5, 5, 6, 7, 9, 7), "2024-05-05T06:07:09.000000007Z"},
        {at(1969, 12, 31, 23, 59, 59, 999'999'999), "1969-12-31T23:59:59.999999999Z"},
        {at(12, 1, 1, 0, 0, 0), "0012-01-01T00:00:00Z"},
        {at(-1, 1, 1, 0, 0, 0), "-0001-01-01T00:00:00Z"},
        {at(12345, 1, 1, 0, 0, 0), "+12345-01-01T00:00:00Z"},
        // A leap second: the 60th second, its own fraction after it.
        {at(2016, 12, 31, 23, 59, 59, 1'000'000'000), "2016-12-31T23:59:60Z"},
        {at(2016, 12, 31, 23, 59, 59, 1'500'000'000), "2016-12-31T23:59:60.500Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.t), c.text);
}

TEST(TimestampReader, ReadsLenientFormsAndConvertsToUtc) {
    const Timestamp want = at(2024, 5, 5, 6, 7, 9);
    // An offset is subtracted to reach UTC, so 08:07:09+02:00 is 06:07:09. The bytes e2 88 92 are
    // the minus sign U+2212 in UTF-8; the literal is split after them because the hex escape would
    // otherwise take the digits 02 as its own.
    for (std::string text : {"2024-05-05T06:07:09Z", "2024-05-05 06:07:09z", "2024-05-05T06:07:09 UTC",
                             "2024-05-05T08:07:09+02:00", "2024-05-05 08:07:09+0200", "2024-05-05t04:07:09-02 00",
                             "2024-05-05T04:07:09\xe2\x88\x92" "02:00", "2024-5-5T6:7:9Z"}) {
        auto got = parse_timestamp(text);
        ASSERT_TRUE(got) << text << ": " << got.error().message();
        EXPECT_EQ(*got, want) << text;
        EXPECT_EQ(format_timestamp(*got), "2024-05-05T06:07:09Z");
    }
    // Ten fraction digits: the tenth is ignored.
    EXPECT_EQ(parse_timestamp("2024-05-05T06:07:09.1234567899Z").value(), at(2024, 5, 5, 6, 7, 9, 123'456'789));
}

TEST(TimestampReader, ReadsBackEveryYearTheWriterSpells) {
    // Years far outside a nanosecond clock's span, signed years, a leap day
    // and a leap second: each written text reads back to the same instant.
    // 400 Gregorian years hold 146,097 days, whatever the calendar types hold.
    Timestamp beyond_calendar_types = at(2000, 2, 29, 23, 59, 59, 1'000'000'000);
    // Adding 250 cycles of 400 years moves year 2000 to 102000 and keeps month, day and leap year,
    // since the calendar repeats with each cycle. std::chrono::year ends at 32767, so the helper
    // cannot build this value directly.
    beyond_calendar_types.seconds += days(250 * 146'097);
    // The starts of 1677 and 2263 fall just outside what signed 64-bit nanoseconds around 1970 can
    // span.
    const std::vector<Timestamp> cases = {
        at(0, 1, 1, 0, 0, 0),           at(-1, 12, 31, 23, 59, 59, 7), at(12, 2, 29, 6, 7, 9, 250'000'000),
        at(1500, 3, 1, 0, 0, 0),        at(1677, 1, 1, 0, 0, 0),       at(2263, 1, 1, 0, 0, 0),
        at(9999, 12, 31, 23, 59, 59),   at(10000, 1, 1, 0, 0, 0),      at(12345, 6, 7, 8, 9, 10, 123'000),
        at(-30000, 2, 29, 0, 0, 0),     at(30000, 2, 29, 12, 0, 0),    at(-4713, 11, 24, 12, 0, 0),
        beyond_calendar_types,
    };
    for (const auto& t : cases) {
        const std::string text = format_timestamp(t);
        auto got = parse_timestamp(text);
        ASSERT_TRUE(got) << text << ": " << got.error().message();
        EXPECT_EQ(*got, t) << text;
    }
    // A round trip would also pass if writer and reader shared a mistake, so some texts are
    // spelled out.
    EXPECT_EQ(format_timestamp(at(30000, 2, 29, 12, 0, 0)), "+30000-02-29T12:00:00Z");
    EXPECT_EQ(format_timestamp(at(-30000, 2, 29, 0, 0, 0)), "-30000-02-29T00:00:00Z");
    EXPECT_EQ(format_timestamp(beyond_calendar_types), "+102000-02-29T23:59:60Z");
    // An offset still moves the instant across the year's end.
    EXPECT_EQ(format_timestamp(parse_timestamp("0000-01-01T01:00:00+02:00").value()), "-0001-12-31T23:00:00Z");
    // A leading space, single digits and a lower-case zone are accepted; .6 means 600 milliseconds
    // and is written back as .600.
    EXPECT_EQ(format_timestamp(parse_timestamp(" +12345-1-2 3:4:5.6 utc").value()), "+12345-01-02T03:04:05.600Z");
}

TEST(TimestampReader, DistantYearsFailWithTheSameTextsAsNearOnes) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The last year has twenty digits, more than 64 bits can hold, and must end as a range error
    // instead of wrapping to another year.
    const std::vector<Case> cases = {
        {"+12345-02-30T00:00:00Z", "input is out of range"},  // no 30 February in any year
        {"-0001-02-29T00:00:00Z", "input is out of range"},   // year 0 is a leap year, year -1 is not
        {"+12345-01-01T00:00:00Z x", "trailing input"},
        {"+12345-01-01T00:00:00", "premature end of input"},
        {"99999-01-01T00:00:00Z", "input contains invalid characters"},  // five digits need a sign
        {"+-2024-01-01T00:00:00Z", "input contains invalid characters"},
        {"+99999999999999999999-01-01T00:00:00Z", "input is out of range"},
    };
    for (const auto& c : cases) {
        auto got = parse_timestamp(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
    // Year 0 is a leap year in this count, so year -4 is one too and has a 29 February.
    EXPECT_TRUE(parse_timestamp("-0004-02-29T00:00:00Z"));
}

TEST(TimestampReader, KeepsALeapSecondAsSecondSixty) {
    auto got = parse_timestamp("2016-12-31T23:59:60.250Z");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->is_leap_second());
    EXPECT_EQ(*got, at(2016, 12, 31, 23, 59, 59, 1'250'000'000));
    EXPECT_EQ(format_timestamp(*got), "2016-12-31T23:59:60.250Z");
    // On a clock without leap seconds it runs into the next second.
    EXPECT_EQ(got->utc(), at(2017, 1, 1, 0, 0, 0, 250'000'000).utc());
    // An offset moves it with the rest of the time.
    EXPECT_EQ(format_timestamp(parse_timestamp("2017-01-01T01:59:60+02:00").value()), "2016-12-31T23:59:60Z");
}

TEST(TimestampReader, FailsWithTheDateTimeReadersOwnText) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Well-formed digits that name no real month, day or offset are out of range; a wrong
    // character between date and time is invalid; text that ends before the zone is premature, and
    // so is empty text.
    const std::vector<Case> cases = {
        {"2024-05-05T06:07:09Z x", "trailing input"},
        {"2024-05-05T06:07:09", "premature end of input"},
        {"2024-05-05T06:07", "premature end of input"},
        {"2024-13-05T06:07:09Z", "input is out of range"},
        {"2024-02-30T06:07:09Z", "input is out of range"},
        {"2024-05-05T06:07:09+24:00", "input is out of range"},
        {"2024-05-05X06:07:09Z", "input contains invalid characters"},
        {"", "premature end of input"},
    };
    for (const auto& c : cases) {
        auto got = parse_timestamp(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
}

TEST(TimestampCodec, RefusesANonStringWithTheDateTimeExpectation) {
    Timestamp t;
    auto r = TimestampCodec::read(Content::unsigned_int(5), t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid type: integer `5`, expected an RFC 3339 formatted date and time string");
}

TEST(TimestampCodec, ConvertsFromAndToAClockTimePoint) {
    // 1,714,889,229 seconds after the start of 1970 is 06:07:09 on 5 May 2024, and the remaining
    // 120,000,000 ns give .120.
    const UtcTime t{nanoseconds(1'714'889'229'120'000'000)};
    EXPECT_EQ(format_timestamp(Timestamp::from(t)), "2024-05-05T06:07:09.120Z");
    EXPECT_EQ(Timestamp::from(t).utc(), t);
    // One nanosecond before 1970 must round down to second -1 with 999,999,999 ns; cutting toward
    // zero would leave second 0 and a negative fraction.
    const UtcTime before_epoch{nanoseconds(-1)};
    EXPECT_EQ(format_timestamp(Timestamp::from(before_epoch)), "1969-12-31T23:59:59.999999999Z");
}

}  // namespace
}  // namespace vorn::wire
