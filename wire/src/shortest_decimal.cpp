#include "vorn/wire/shortest_decimal.hpp"

#include <bit>

namespace vorn::wire {

namespace {

__extension__ typedef unsigned __int128 U128;

struct Pow10Significand {
    std::uint64_t hi;
    std::uint64_t lo;
};

constexpr int kMinPow10 = -292;
constexpr Pow10Significand kPow10[] = {
#include "pow10_significands.inc"
};
static_assert(sizeof kPow10 / sizeof kPow10[0] == 324 - kMinPow10 + 1);

// floor(log10(2^e)), floor(log10(3/4 * 2^e)) and floor(log2(10^e)), exact
// over the exponents of doubles (checked against exact arithmetic).
constexpr int floor_log10_pow2(int e) { return (e * 315653) >> 20; }
constexpr int floor_log10_three_quarters_pow2(int e) { return (e * 315653 - 131237) >> 20; }
constexpr int floor_log2_pow10(int e) { return (e * 1741647) >> 19; }

// The high 64 bits of g * cp (g 128 bits, cp 64), with the lower bits folded
// into the lowest bit ("round to odd") so that comparisons stay exact.
std::uint64_t round_to_odd(Pow10Significand g, std::uint64_t cp) {
    U128 x = static_cast<U128>(g.lo) * cp;
    U128 y = static_cast<U128>(g.hi) * cp + static_cast<std::uint64_t>(x >> 64);
    auto y1 = static_cast<std::uint64_t>(y >> 64);
    auto y0 = static_cast<std::uint64_t>(y);
    return y1 | (y0 > 1 ? 1u : 0u);
}

ShortestDecimal strip_zeros(std::uint64_t digits, int exponent) {
    while (digits % 10 == 0) {
        digits /= 10;
        ++exponent;
    }
    return {digits, exponent};
}

}  // namespace

ShortestDecimal shortest_decimal(double v) {
    constexpr int kSignificandBits = 52;
    constexpr int kBias = 1023;
    const auto bits = std::bit_cast<std::uint64_t>(v);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << kSignificandBits) - 1);
    const auto biased = static_cast<int>((bits >> kSignificandBits) & 0x7ff);

    std::uint64_t m2;
    int e2;
    if (biased != 0) {
        m2 = (std::uint64_t{1} << kSignificandBits) | fraction;
        e2 = biased - kBias - kSignificandBits;
        // A whole number below 2^53: its digits are the number itself.
        if (e2 <= 0 && e2 > -53) {
            const std::uint64_t low = m2 & ((std::uint64_t{1} << -e2) - 1);
            if (low == 0) return strip_zeros(m2 >> -e2, 0);
        }
    } else {
        m2 = fraction;
        e2 = 1 - kBias - kSignificandBits;
    }

    // The interval of reals that round to v, scaled by 4: (cbl, cbr) around
    // cb, closed when m2 is even (ties round to even on reading).
    const bool even = (m2 & 1) == 0;
    const bool lower_closer = fraction == 0 && biased > 1;
    const std::uint64_t cbl = 4 * m2 - 2 + (lower_closer ? 1 : 0);
    const std::uint64_t cb = 4 * m2;
    const std::uint64_t cbr = 4 * m2 + 2;

    const int k = lower_closer ? floor_log10_three_quarters_pow2(e2) : floor_log10_pow2(e2);
    const int h = e2 + floor_log2_pow10(-k) + 1;
    const Pow10Significand g = kPow10[-k - kMinPow10];

    const std::uint64_t vbl = round_to_odd(g, cbl << h);
    const std::uint64_t vb = round_to_odd(g, cb << h);
    const std::uint64_t vbr = round_to_odd(g, cbr << h);
    const std::uint64_t lower = vbl + (even ? 0 : 1);
    const std::uint64_t upper = vbr - (even ? 0 : 1);

    // One digit fewer (sp or sp + 1, at exponent k + 1) when exactly one of
    // the two lies inside the interval; else s or s + 1 when exactly one lies
    // inside; else the nearer of the two, the even one on a tie. Which case
    // applies is close to random for real data, so all three are worked out
    // and one is picked with masks: a mispredicted branch here costs more
    // than the arithmetic.
    const std::uint64_t s = vb / 4;
    const std::uint64_t sp = s / 10;
    const std::uint64_t up_inside = lower <= 40 * sp;
    const std::uint64_t wp_inside = 40 * sp + 40 <= upper;
    const std::uint64_t shorter = static_cast<std::uint64_t>(s >= 10) & (up_inside ^ wp_inside);
    const std::uint64_t u_inside = lower <= 4 * s;
    const std::uint64_t w_inside = 4 * s + 4 <= upper;
    const std::uint64_t mid = 4 * s + 2;
    const std::uint64_t round_up = static_cast<std::uint64_t>(vb > mid) | (static_cast<std::uint64_t>(vb == mid) & s & 1);
    const std::uint64_t one_inside = u_inside ^ w_inside;
    const std::uint64_t up = (one_inside & w_inside) | ((one_inside ^ 1) & round_up);
    const std::uint64_t mask = 0 - shorter;
    const std::uint64_t digits = ((sp + wp_inside) & mask) | ((s + up) & ~mask);
    return strip_zeros(digits, k + static_cast<int>(shorter));
}

}  // namespace vorn::wire
