// Clock-based ids: a prefix, "_" and the wall-clock time in nanoseconds since
// the UNIX epoch as lower-case hexadecimal (0 before the epoch). Not unique
// across processes; two ids made in the same clock tick are equal.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vorn::util {

std::string timestamp_id(std::string_view prefix);

// The same id for a given instant (the clock reading is the caller's).
std::string timestamp_id_at(std::string_view prefix, std::chrono::system_clock::time_point now);

// Nanoseconds since the epoch as lower-case hexadecimal, "0" before the epoch.
std::string epoch_nanos_hex(std::chrono::system_clock::time_point now);

}  // namespace vorn::util
