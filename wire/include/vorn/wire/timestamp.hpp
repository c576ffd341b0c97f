// Timestamp: a UTC instant to the nanosecond that can also stand inside a
// leap second, as metric records and the load snapshots of workers carry it
// (a nanosecond time point cannot: it runs second 60 into the next second and
// spans only the years 1677 to 2262). A leap second is the second after
// `seconds` (which is then hh:mm:59) with `nanos` of one second or more; it
// is written as second 60.
//
// Text form: RFC 3339 with "Z", "2024-05-05T06:07:09.120Z": the fraction only
// when the nanoseconds are not 0, in 3, 6 or 9 digits (the fewest that hold
// it exactly); a year outside 0..9999 with its sign and at least four digits.
// Read leniently by the date-time reader (datetime.hpp), whose texts are the
// whole error; every year the writer spells reads back (signed years of up to
// nine digits), not only those of the reader's nanosecond clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "vorn/wire/codec.hpp"
#include "vorn/wire/datetime.hpp"

namespace vorn::wire {

struct Timestamp {
    std::chrono::sys_seconds seconds{};
    std::uint32_t nanos = 0;  // below 2,000,000,000; 1,000,000,000 and up: a leap second

    static Timestamp from(UtcTime t);
    // The instant on a clock without leap seconds (a leap second runs into the
    // next second); only for instants within that clock's span, 1677 to 2262.
    UtcTime utc() const;
    bool is_leap_second() const { return nanos >= 1'000'000'000U; }

    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

void write_timestamp(std::string& out, const Timestamp& t);
std::string format_timestamp(const Timestamp& t);
WireResult<Timestamp> parse_timestamp(std::string_view text);

struct TimestampCodec {
    static void write_json(std::string& out, const Timestamp& t);
    static void write_msgpack(MsgPackWriter& w, const Timestamp& t) { w.str(format_timestamp(t)); }
    static WireStatus read(const Content& c, Timestamp& t);
    static WireStatus read_text(JsonReader& r, Timestamp& t);
    // The same text as the wire form, without quotes.
    static void write_debug(std::string& out, const Timestamp& t) { write_timestamp(out, t); }
};

template <>
struct Codec<Timestamp> : TimestampCodec {};

}  // namespace vorn::wire
