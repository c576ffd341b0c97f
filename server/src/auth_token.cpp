#include "vorn/server/auth_token.hpp"

#include <algorithm>
#include <cstddef>

namespace vorn::server {

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Every byte of the longer text is visited, so neither the position of
    // the first difference nor a matching prefix shows in the time taken.
    const std::size_t n = std::max(a.size(), b.size());
    unsigned diff = a.size() == b.size() ? 0U : 1U;
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0U;
        const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0U;
        diff |= x ^ y;
    }
    // Keep the compiler from turning the loop into an early-exit compare.
    volatile unsigned sink = diff;
    return sink == 0;
}

bool token_accepted(const std::optional<std::string>& required, const std::optional<std::string>& given) {
    if (!required) return true;
    if (!given) return false;
    return constant_time_equal(*required, *given);
}

}  // namespace vorn::server
