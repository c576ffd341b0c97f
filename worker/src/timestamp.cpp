/*
 * Converts between RFC 3339 text and a Timestamp of whole seconds plus nanoseconds, and carries
 * that text as a JSON string. Both codec readers go through parse_timestamp, and the JSON writer
 * goes through write_timestamp. A leap second is held as the second before it with nanos of
 * 1,000,000,000 or more, a form that parsing creates and writing turns back into second 60.
 */
#include "vorn/worker/timestamp.hpp"

#include <charconv>

namespace vorn::worker {

namespace {

// The width is a minimum: 7 at width 3 gives 007, while longer numbers are kept whole. A 64-bit
// value has at most 20 digits, so the buffer suffices and the to_chars result needs no error
// check.
void append_padded(std::string& out, std::uint64_t v, int width) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    for (int k = static_cast<int>(r.ptr - buf); k < width; ++k) out.push_back('0');
    out.append(buf, r.ptr);
}

}  // namespace

Timestamp Timestamp::from(wire::UtcTime t) {
    // Rounding down rather than toward zero keeps nanos from going negative before 1970: a quarter
    // second before the epoch becomes second -1 with 750,000,000 nanos.
    const auto secs = std::chrono::floor<std::chrono::seconds>(t);
    return Timestamp{std::chrono::sys_seconds(secs.time_since_epoch()), static_cast<std::uint32_t>((t - secs).count())};
}

wire::UtcTime Timestamp::utc() const {
    // A leap second's extra 1,000,000,000 nanos carry over here, so 23:59:60 gives the same
    // instant as the 00:00:00 after it.
    return wire::UtcTime(std::chrono::duration_cast<std::chrono::nanoseconds>(seconds.time_since_epoch()) +
                         std::chrono::nanoseconds(nanos));
}

void write_timestamp(std::string& out, const Timestamp& t) {
    using namespace std::chrono;
    // Floor keeps the time of day non-negative before 1970: second -1 falls on 1969-12-31 at
    // 23:59:59.
    const sys_days day = floor<days>(t.seconds);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{t.seconds - day};

    const int y = static_cast<int>(ymd.year());
    if (y >= 0 && y <= 9999) {
        append_padded(out, static_cast<std::uint64_t>(y), 4);
    } else {
        out.push_back(y < 0 ? '-' : '+');
        append_padded(out, static_cast<std::uint64_t>(y < 0 ? -static_cast<std::int64_t>(y) : y), 4);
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
        // Takes the shortest of 3, 6 or 9 digits that loses nothing: 500,000,000 gives .500 and
        // 120,000 gives .000120.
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

wire::WireResult<Timestamp> parse_timestamp(std::string_view text) {
    bool leap = false;
    WIRE_TRY(wire::UtcTime t, wire::parse_rfc3339(text, leap));
    Timestamp ts = Timestamp::from(t);
    if (leap) {
        // The reader ran second 60 into the next second; take it back.
        ts.seconds -= std::chrono::seconds(1);
        // For 23:59:60.5 the reader gives 00:00:00.5 of the next day; this leaves second 59 with
        // 1,500,000,000 nanos, written back as 60.500.
        ts.nanos += 1'000'000'000U;
    }
    return ts;
}

void TimestampCodec::write_json(std::string& out, const Timestamp& t) {
    out.push_back('"');
    write_timestamp(out, t);
    out.push_back('"');
}

wire::WireStatus TimestampCodec::read(const wire::Content& c, Timestamp& t) {
    if (!c.is_str()) return std::unexpected(wire::invalid_type(c.describe(), wire::kRfc3339Expectation));
    WIRE_TRY(t, parse_timestamp(c.as_str()));
    return {};
}

wire::WireStatus TimestampCodec::read_text(wire::JsonReader& r, Timestamp& t) {
    WIRE_TRY(std::string s, r.read_string(wire::kRfc3339Expectation));
    auto parsed = parse_timestamp(s);
    if (!parsed) {
        // The parser sees only the extracted string, so the reader, which knows its place in the
        // input, adjusts a copy of the error. On failure t keeps its old value.
        wire::WireError e = parsed.error();
        r.fix_position(e);
        return std::unexpected(std::move(e));
    }
    t = *parsed;
    return {};
}

}  // namespace vorn::worker
