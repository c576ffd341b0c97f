#include "vorn/wire/timestamp.hpp"

#include <charconv>

namespace vorn::wire {

namespace {

void append_padded(std::string& out, std::uint64_t v, int width) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    for (int k = static_cast<int>(r.ptr - buf); k < width; ++k) out.push_back('0');
    out.append(buf, r.ptr);
}

// The Gregorian calendar repeats every 400 years, which hold exactly this
// many days. Moving a date by whole cycles keeps its month, day and weekday,
// so years beyond what a calendar type or a clock can hold are handled by
// moving them into its span and back.
constexpr std::int64_t kDaysPer400Years = 146'097;

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// A year the date-time reader takes, however its clock is bounded: its time
// point spans only about 1677 to 2262, well inside 1700 to 2099 +- a day.
constexpr std::int64_t kReadableFirstYear = 1700;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Timestamp Timestamp::from(UtcTime t) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(t);
    return Timestamp{std::chrono::sys_seconds(secs.time_since_epoch()), static_cast<std::uint32_t>((t - secs).count())};
}

UtcTime Timestamp::utc() const {
    return UtcTime(std::chrono::duration_cast<std::chrono::nanoseconds>(seconds.time_since_epoch()) +
                   std::chrono::nanoseconds(nanos));
}

void write_timestamp(std::string& out, const Timestamp& t) {
    using namespace std::chrono;
    const sys_days day = floor<days>(t.seconds);
    const hh_mm_ss<seconds> hms{t.seconds - day};
    // The calendar types hold years up to 32767 only; take the date within
    // its 400-year cycle from 1970 and add the cycles back to the year.
    const std::int64_t day_count = day.time_since_epoch().count();
    const std::int64_t cycles = floor_div(day_count, kDaysPer400Years);
    const year_month_day ymd{sys_days(days(day_count - cycles * kDaysPer400Years))};

    const std::int64_t y = static_cast<int>(ymd.year()) + cycles * 400;
    if (y >= 0 && y <= 9999) {
        append_padded(out, static_cast<std::uint64_t>(y), 4);
    } else {
        out.push_back(y < 0 ? '-' : '+');
        append_padded(out, static_cast<std::uint64_t>(y < 0 ? -y : y), 4);
    }
    out.push_back('-');
    append_padded(out, static_cast<unsigned>(ymd.month()), 2);
    out.push_back('-');
    append_padded(out, static_cast<unsigned>(ymd.day()), 2);
    out.push_back('T');
    append_padded(out, static_cast<std::uint64_t>(hms.hours().count()), 2);
    out.push_back(':');
    append_padded(out, static_cast<std::uint64_t>(hms.minutes().count()), 2);
    out.push_back(':');
    // A leap second shows as the 60th second of its minute.
    std::uint32_t nanos = t.nanos;
    std::uint64_t sec = static_cast<std::uint64_t>(hms.seconds().count());
    if (nanos >= 1'000'000'000U) {
        nanos -= 1'000'000'000U;
        sec += 1;
    }
    append_padded(out, sec, 2);
    if (nanos != 0) {
        out.push_back('.');
        if (nanos % 1'000'000 == 0) {
            append_padded(out, nanos / 1'000'000, 3);
        } else if (nanos % 1'000 == 0) {
            append_padded(out, nanos / 1'000, 6);
        } else {
            append_padded(out, nanos, 9);
        }
    }
    out.push_back('Z');
}

std::string format_timestamp(const Timestamp& t) {
    std::string out;
    write_timestamp(out, t);
    return out;
}

WireResult<Timestamp> parse_timestamp(std::string_view text) {
    // The date-time reader gives its own texts for every fault, but its clock
    // ends before year 1677 and after 2262, while the writer spells any year
    // (a sign and more digits outside 0 to 9999). So the year is moved by
    // whole 400-year cycles into the reader's span, read there, and the
    // cycles are added back. The year is the first sign or digit: anything
    // before it is whitespace, or a fault the reader names all the same.
    std::string moved;
    std::int64_t cycles = 0;
    if (const std::size_t start = text.find_first_of("+-0123456789"); start != std::string_view::npos) {
        const bool sign = text[start] == '+' || text[start] == '-';
        const std::size_t first_digit = start + (sign ? 1 : 0);
        // Unsigned years have at most four digits (more is the reader's
        // fault to name); signed ones any number, those of ten digits and
        // more left to the reader, which finds them out of range.
        const std::size_t max_digits = sign ? 9 : 4;
        std::size_t end = first_digit;
        while (end < text.size() && is_digit(text[end]) && end - first_digit <= max_digits) ++end;
        const std::size_t digits = end - first_digit;
        if (digits > 0 && digits <= max_digits) {
            std::int64_t year = 0;
            for (std::size_t i = first_digit; i < end; ++i) year = year * 10 + (text[i] - '0');
            if (text[start] == '-') year = -year;
            cycles = floor_div(year - kReadableFirstYear, 400);
            const std::int64_t shifted = year - cycles * 400;  // 1700 to 2099
            moved.reserve(text.size() + 4);
            moved.append(text.substr(0, start));
            append_padded(moved, static_cast<std::uint64_t>(shifted), 4);
            moved.append(text.substr(end));
            text = moved;
        }
    }
    bool leap = false;
    WIRE_TRY(UtcTime t, parse_rfc3339(text, leap));
    Timestamp ts = Timestamp::from(t);
    ts.seconds += std::chrono::days(cycles * kDaysPer400Years);
    if (leap) {
        // The reader ran second 60 into the next second; take it back.
        ts.seconds -= std::chrono::seconds(1);
        ts.nanos += 1'000'000'000U;
    }
    return ts;
}

void TimestampCodec::write_json(std::string& out, const Timestamp& t) {
    out.push_back('"');
    write_timestamp(out, t);
    out.push_back('"');
}

WireStatus TimestampCodec::read(const Content& c, Timestamp& t) {
    if (!c.is_str()) return std::unexpected(invalid_type(c.describe(), kRfc3339Expectation));
    WIRE_TRY(t, parse_timestamp(c.as_str()));
    return {};
}

WireStatus TimestampCodec::read_text(JsonReader& r, Timestamp& t) {
    WIRE_TRY(std::string s, r.read_string(kRfc3339Expectation));
    auto parsed = parse_timestamp(s);
    if (!parsed) {
        WireError e = parsed.error();
        r.fix_position(e);
        return std::unexpected(std::move(e));
    }
    t = *parsed;
    return {};
}

}  // namespace vorn::wire
