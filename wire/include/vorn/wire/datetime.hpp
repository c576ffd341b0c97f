// UTC timestamps as RFC 3339 text, read. The one writer is the timestamp's
// (timestamp.hpp): a four-digit year (a sign and at least four digits outside
// 0..9999), "T", seconds always, a fraction of 3, 6 or 9 digits only when the
// nanoseconds are not 0 (the shortest exact one), "Z". Read leniently: "T", "t" or a space between date and time, spaces
// around separators, any number of fraction digits (those after the ninth
// ignored), a leap second 60, offsets "Z"/"z", "UTC" in any case or a sign
// (also U+2212) with hours and minutes; converted to UTC.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "vorn/wire/errors.hpp"

namespace vorn::wire {

using UtcTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Fails with the date-time reader's own text as the whole error:
// "input is out of range", "no possible date and time matching input",
// "input is not enough for unique date and time", "input contains invalid
// characters", "premature end of input", "trailing input". A leap second is
// folded into the next second (the time point cannot hold second 60).
WireResult<UtcTime> parse_rfc3339(std::string_view text);
// The same, also telling whether the text named second 60, so that a caller
// whose own type can hold a leap second can undo the folding.
WireResult<UtcTime> parse_rfc3339(std::string_view text, bool& leap_second);

// The expectation when a timestamp is not a string.
inline constexpr std::string_view kRfc3339Expectation = "an RFC 3339 formatted date and time string";

}  // namespace vorn::wire
