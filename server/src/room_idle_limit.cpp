/*
 * Bounds a client's silence by the room wait and puts such times into words.
 */
#include "room_idle_limit.hpp"

#include <algorithm>

namespace vorn::server::detail {

std::chrono::steady_clock::duration within_room_wait(const ConnectionLimits& limits,
                                                     std::chrono::steady_clock::duration limit) {
    // Without a positive wait, half of it would force the limit to zero or below.
    if (limits.room_wait <= std::chrono::steady_clock::duration::zero()) return limit;
    return std::min(limit, limits.room_wait / 2);
}

std::string time_text(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // 2000 ms reads "2 s", 1500 ms stays "1500 ms".
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace vorn::server::detail
