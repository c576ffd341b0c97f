/*
 * Builds ids from a prefix, an underscore and the nanoseconds since the epoch in lowercase hex
 * without leading zeros.
 */
#include "vorn/core/util.hpp"

namespace vorn::util {

std::string epoch_nanos_hex(std::chrono::system_clock::time_point now) {
    __extension__ using u128 = unsigned __int128;
    using namespace std::chrono;
    auto since = now.time_since_epoch();
    if (since < system_clock::duration::zero()) return "0";
    auto secs = duration_cast<seconds>(since);
    auto sub = duration_cast<nanoseconds>(since - secs);
    // Seconds times a billion can outgrow 64 bits, so the sum is formed in 128.
    u128 n = static_cast<u128>(secs.count()) * 1'000'000'000u + static_cast<u128>(sub.count());
    if (n == 0) return "0";
    char buf[40];
    int len = 0;
    while (n != 0) {
        // The lowest digit comes out first, so 26 is stored as a, 1 and copied out backwards as
        // 1a.
        buf[len++] = "0123456789abcdef"[static_cast<unsigned>(n & 0xf)];
        n >>= 4;
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(len));
    while (len > 0) out.push_back(buf[--len]);
    return out;
}

std::string timestamp_id_at(std::string_view prefix, std::chrono::system_clock::time_point now) {
    std::string id(prefix);
    id.push_back('_');
    id += epoch_nanos_hex(now);
    return id;
}

std::string timestamp_id(std::string_view prefix) {
    return timestamp_id_at(prefix, std::chrono::system_clock::now());
}

}  // namespace vorn::util
