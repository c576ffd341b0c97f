/*
 * Parses an RFC 3339 style timestamp, with some leniency about whitespace and digit counts, into a
 * UTC time point in nanoseconds. The helpers consume the text from the front of one string_view,
 * so the parser's steps must run in the order of the text: date, separator, time, fraction,
 * offset. Each helper returns an empty optional on success or a Failure whose text becomes the
 * error. Checks that need several fields together, such as the day against its month, wait until
 * the whole text has been read.
 */
#include "vorn/wire/datetime.hpp"

#include <cstdint>
#include <limits>
#include <optional>

namespace vorn::wire {

namespace {

constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last.
    // For 1970-01-01 y becomes 1969, so era is 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
    // 135080 - 719468 gives 0.
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is shifted first to round down: -1 gives
    // era -1 and yoe 399, never a negative yoe.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; the parser has range-checked it by then.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Whitespace as the reader knows it: the Unicode White_Space characters.
std::size_t whitespace_len(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
    if (starts("\xc2\x85") || starts("\xc2\xa0")) return 2;
    if (starts("\xe1\x9a\x80") || starts("\xe2\x80\xa8") || starts("\xe2\x80\xa9") || starts("\xe2\x80\xaf") ||
        starts("\xe2\x81\x9f") || starts("\xe3\x80\x80")) {
        return 3;
    }
    // U+2000 to U+200A share their first two bytes and differ only in the third, 0x80 to 0x8a.
    if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80) {
        unsigned char t = static_cast<unsigned char>(s[2]);
        if (t >= 0x80 && t <= 0x8a) return 3;
    }
    return 0;
}

std::string_view trim_start(std::string_view s) {
    while (std::size_t n = whitespace_len(s)) s.remove_prefix(n);
    return s;
}

struct Failure {
    std::string_view text;
};

// Digits from `min` to `max` of them.
std::optional<Failure> number(std::string_view& s, std::size_t min, std::size_t max, std::int64_t& out) {
    if (s.size() < min) return Failure{kTooShort};
    std::int64_t n = 0;
    std::size_t i = 0;
    for (; i < s.size() && i < max; ++i) {
        char c = s[i];
        if (c < '0' || c > '9') {
            // A character other than a digit is an error only while digits are still owed; after
            // that it ends the number and stays in s for the next step.
            if (i < min) return Failure{kInvalid};
            break;
        }
        // Tested before multiplying, because signed overflow would be undefined. This is what
        // stops a signed year of unlimited length.
        if (n > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return Failure{kOutOfRange};
        n = n * 10 + (c - '0');
    }
    // Both s and out change only on success.
    s.remove_prefix(i);
    out = n;
    return std::nullopt;
}

std::optional<Failure> literal(std::string_view& s, char c) {
    if (s.empty()) return Failure{kTooShort};
    if (s[0] != c) return Failure{kInvalid};
    s.remove_prefix(1);
    return std::nullopt;
}

// A field of two digits at most, after optional whitespace, within [lo, hi].
std::optional<Failure> field(std::string_view& s, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
    s = trim_start(s);
    // A third digit is left in s, so a month of "123" fails at the hyphen expected next.
    if (auto f = number(s, 1, 2, out)) return f;
    if (out < lo || out > hi) return Failure{kOutOfRange};
    return std::nullopt;
}

}  // namespace

WireResult<UtcTime> parse_rfc3339(std::string_view s) {
    bool leap_second = false;
    return parse_rfc3339(s, leap_second);
}

WireResult<UtcTime> parse_rfc3339(std::string_view s, bool& leap_second) {
    // Cleared first, so an early failure does not leave the caller's old value. The flag means
    // something only beside a successful result.
    leap_second = false;
    auto fail = [](Failure f) { return std::unexpected(custom_error(f.text)); };
    std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;

    // Date: a year of up to four digits, or any number after an explicit sign.
    s = trim_start(s);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        bool negative = s[0] == '-';
        s.remove_prefix(1);
        if (auto f = number(s, 1, std::numeric_limits<std::size_t>::max(), year)) return fail(*f);
        if (negative) year = -year;
    } else if (auto f = number(s, 1, 4, year)) {
        return fail(*f);
    }
    // Keeps the year small enough that the day and second arithmetic further down stays within 64
    // bits.
    if (year < std::numeric_limits<std::int32_t>::min() || year > std::numeric_limits<std::int32_t>::max()) {
        return fail({kOutOfRange});
    }
    s = trim_start(s);
    if (auto f = literal(s, '-')) return fail(*f);
    if (auto f = field(s, 1, 12, month)) return fail(*f);
    s = trim_start(s);
    if (auto f = literal(s, '-')) return fail(*f);
    if (auto f = field(s, 1, 31, day)) return fail(*f);

    if (s.empty()) return fail({kTooShort});
    // Exactly one separator is required right after the day; further whitespace is taken by the
    // hour field.
    if (s[0] != 'T' && s[0] != 't' && s[0] != ' ') return fail({kInvalid});
    s.remove_prefix(1);

    if (auto f = field(s, 0, 23, hour)) return fail(*f);
    s = trim_start(s);
    if (auto f = literal(s, ':')) return fail(*f);
    if (auto f = field(s, 0, 59, minute)) return fail(*f);
    s = trim_start(s);
    if (auto f = literal(s, ':')) return fail(*f);
    if (auto f = field(s, 0, 60, second)) return fail(*f);
    if (!s.empty() && s[0] == '.') {
        s.remove_prefix(1);
        // The number of digits read picks the scale: ".25" reads 25 from two digits, times
        // 10'000'000 is 250'000'000 ns. Digits after the ninth are dropped, not rounded.
        const std::size_t before = s.size();
        if (auto f = number(s, 1, 9, nanos)) return fail(*f);
        static constexpr std::int64_t kScale[] = {0, 100'000'000, 10'000'000, 1'000'000, 100'000, 10'000, 1'000, 100, 10, 1};
        nanos *= kScale[before - s.size()];
        while (!s.empty() && s[0] >= '0' && s[0] <= '9') s.remove_prefix(1);  // beyond nanoseconds
    }
    s = trim_start(s);

    // Offset: "UTC" in any case, "Z"/"z", or a sign with hours and minutes.
    std::int64_t offset = 0;
    // Setting bit 0x20 folds ASCII letters to lower case.
    auto ieq = [](char a, char b) { return (a | 0x20) == (b | 0x20); };
    if (s.size() >= 3 && ieq(s[0], 'U') && ieq(s[1], 'T') && ieq(s[2], 'C')) {
        s.remove_prefix(3);
    } else if (!s.empty() && (s[0] == 'Z' || s[0] == 'z')) {
        s.remove_prefix(1);
    } else {
        bool negative;
        if (s.empty()) return fail({kTooShort});
        if (s[0] == '+' || s[0] == '-') {
            negative = s[0] == '-';
            s.remove_prefix(1);
        } else if (s.substr(0, 3) == "\xe2\x88\x92") {  // U+2212 MINUS SIGN
            negative = true;
            s.remove_prefix(3);
        } else {
            return fail({kInvalid});
        }
        auto digit = [](char c) { return c >= '0' && c <= '9'; };
        if (s.size() < 2) return fail({kTooShort});
        if (!digit(s[0]) || !digit(s[1])) return fail({kInvalid});
        std::int64_t hours = (s[0] - '0') * 10 + (s[1] - '0');
        s.remove_prefix(2);
        // Colons and whitespace may stand here in any mix or not at all, so "+0530" and "+05:30"
        // both work. The minutes are still required.
        while (!s.empty()) {
            if (s[0] == ':') {
                s.remove_prefix(1);
            } else if (std::size_t n = whitespace_len(s)) {
                s.remove_prefix(n);
            } else {
                break;
            }
        }
        if (s.size() < 2) return fail({kTooShort});
        // Minutes of 60 to 99 are well-formed digits, so they are reported as out of range rather
        // than as invalid characters.
        if (s[0] >= '6' && s[0] <= '9' && digit(s[1])) return fail({kOutOfRange});
        if (!(s[0] >= '0' && s[0] <= '5') || !digit(s[1])) return fail({kInvalid});
        std::int64_t minutes = (s[0] - '0') * 10 + (s[1] - '0');
        s.remove_prefix(2);
        // "-05:30" gives (18000 + 1800) * -1 = -19800 seconds.
        offset = (hours * 3600 + minutes * 60) * (negative ? -1 : 1);
    }
    if (!trim_start(s).empty()) return fail({kTooLong});

    if (day > days_in_month(year, static_cast<unsigned>(month))) return fail({kOutOfRange});
    // The hours were not limited when read; here 23:59 passes and 24:00 fails.
    if (offset <= -86400 || offset >= 86400) return fail({kOutOfRange});
    if (second == 60) {
        // The time point cannot hold a leap second: it runs into the next second.
        leap_second = true;
        second = 59;
        // 23:59:60.5 becomes second 59 with 1'500'000'000 ns, which lands on 00:00:00.5 of the
        // next day.
        nanos += 1'000'000'000;
    }
    // The time point spans about 1677 to 2262; beyond that nothing can hold it.
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // The offset is subtracted to reach UTC: 12:00 at +02:00 is 43200 - 7200 = 36000, or 10:00.
    const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
    // The two seconds held back leave room for nanos, which can come close to 2'000'000'000 after
    // a leap second, so the sum below cannot overflow.
    constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 2;
    if (days > 200'000 || days < -200'000 || secs > kMaxSecs || secs < -kMaxSecs) return fail({kOutOfRange});
    return UtcTime(std::chrono::nanoseconds(secs * 1'000'000'000 + nanos));
}

}  // namespace vorn::wire
