// RFC 3339 timestamps: the exact written form (fraction of 3, 6 or 9 digits
// only when needed, "Z") and the lenient reader with its own error texts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "vorn/wire/datetime.hpp"
#include "vorn/wire/timestamp.hpp"

namespace vorn::wire {
namespace {

using namespace std::chrono;

UtcTime at(int y, unsigned m, unsigned d, int hh, int mm, int ss, std::int64_t ns = 0) {
    auto date = sys_days(year(y) / month(m) / day(d));
    return UtcTime(date.time_since_epoch() + hours(hh) + minutes(mm) + seconds(ss) + nanoseconds(ns));
}

// A time point as the one RFC 3339 writer spells it.
std::string format_rfc3339(UtcTime t) { return format_timestamp(Timestamp::from(t)); }

TEST(Rfc3339Writer, FractionOnlyWhenNeededInItsShortestExactWidth) {
    EXPECT_EQ(format_rfc3339(at(2024, 5, 5, 6, 7, 9, 120'000'000)), "2024-05-05T06:07:09.120Z");
    EXPECT_EQ(format_rfc3339(at(2024, 5, 5, 6, 7, 9)), "2024-05-05T06:07:09Z");
    EXPECT_EQ(format_rfc3339(at(2024, 5, 5, 6, 7, 9, 1'000)), "2024-05-05T06:07:09.000001Z");
    EXPECT_EQ(format_rfc3339(at(2024, 5, 5, 6, 7, 9, 1)), "2024-05-05T06:07:09.000000001Z");
    EXPECT_EQ(format_rfc3339(UtcTime{}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(format_rfc3339(UtcTime(nanoseconds(-1))), "1969-12-31T23:59:59.999999999Z");
    EXPECT_EQ(format_rfc3339(at(1700, 2, 28, 0, 0, 0)), "1700-02-28T00:00:00Z");
    EXPECT_EQ(format_rfc3339(at(2000, 2, 29, 23, 59, 59)), "2000-02-29T23:59:59Z");
}

TEST(Rfc3339Reader, AcceptsTheLenientForms) {
    const UtcTime noon = at(2024, 1, 2, 12, 0, 0);
    for (std::string text : {"2024-01-02T12:00:00Z", "2024-01-02T14:00:00+02:00", "2024-01-02 12:00:00Z",
                             "2024-01-02t12:00:00utc", "2024-01-02T12:00:00 UTC", "2024-01-02T12:00:00z",
                             "2024-01-02T13:30:00+0130", "2024-01-02T13:30:00+01 30", "2024-01-02T11:00:00\xe2\x88\x92" "01:00",
                             " 2024 - 1 - 2T12 : 0 : 0 Z ", "2024-01-02T12:00:00.000Z", "2024-01-03T01:00:00+13:00"}) {
        auto got = parse_rfc3339(text);
        ASSERT_TRUE(got) << text << ": " << got.error().message();
        EXPECT_EQ(*got, noon) << text;
    }
    EXPECT_EQ(parse_rfc3339("2024-05-05T06:07:09.1234567891Z").value(), at(2024, 5, 5, 6, 7, 9, 123'456'789));
    EXPECT_EQ(parse_rfc3339("2024-05-05T06:07:09.5Z").value(), at(2024, 5, 5, 6, 7, 9, 500'000'000));
    EXPECT_EQ(parse_rfc3339("2016-12-31T23:59:60Z").value(), at(2017, 1, 1, 0, 0, 0));
}

TEST(Rfc3339Reader, RefusesWithTheReadersOwnTexts) {
    struct Case {
        std::string text, error;
    };
    const std::vector<Case> cases = {
        {"2024-01-02T12:00:00", "premature end of input"},
        {"2024-01-02T12:00:00Zx", "trailing input"},
        {"2024-01-02T12:00:00+02:00 x", "trailing input"},
        {"", "premature end of input"},
        {"2024-01-02", "premature end of input"},
        {"2024-13-02T12:00:00Z", "input is out of range"},
        {"2024-02-30T12:00:00Z", "input is out of range"},
        {"2023-02-29T12:00:00Z", "input is out of range"},
        {"2024-01-02T24:00:00Z", "input is out of range"},
        {"2024-01-02T12:60:00Z", "input is out of range"},
        {"2024-01-02T12:00:61Z", "input is out of range"},
        {"2024-01-02T12:00:00+24:00", "input is out of range"},
        {"2024-01-02T12:00:00+01:60", "input is out of range"},
        {"2024/01/02T12:00:00Z", "input contains invalid characters"},
        {"2024-01-02X12:00:00Z", "input contains invalid characters"},
        {"2024-01-02T12:00:00Q", "input contains invalid characters"},
        {"2024-01-02T12:00:00+1", "premature end of input"},
        {"2024-01-02T12:00:00+01", "premature end of input"},
        {"2024-01-02T12:00:00+ab:00", "input contains invalid characters"},
        {"abcd-01-02T12:00:00Z", "input contains invalid characters"},
        {"2024-01-02T12:00:00.Z", "input contains invalid characters"},
        {"9999-01-02T12:00:00Z", "input is out of range"},
    };
    for (const auto& c : cases) {
        auto got = parse_rfc3339(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
}

TEST(Rfc3339RoundTrip, WrittenTextReadsBackExactly) {
    for (auto t : {at(2024, 5, 5, 6, 7, 9, 120'000'000), at(1999, 12, 31, 23, 59, 59, 999'999'999),
                   at(2262, 4, 11, 0, 0, 0), at(1678, 1, 1, 0, 0, 0, 1)}) {
        EXPECT_EQ(parse_rfc3339(format_rfc3339(t)).value(), t);
    }
}

}  // namespace
}  // namespace vorn::wire
