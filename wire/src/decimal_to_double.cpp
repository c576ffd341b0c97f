#include "decimal_to_double.hpp"

#include <bit>

namespace vorn::wire::detail {

namespace {

__extension__ typedef unsigned __int128 U128;

struct Pow10Bits {
    std::uint64_t hi;
    std::uint64_t lo;
};

// Below 10^-342 even 19 digits of nines round to zero; above 10^308 even a
// single digit overflows. Both are left to from_chars (which reports them).
constexpr std::int64_t kMinPow10 = -342;
constexpr std::int64_t kMaxPow10 = 308;
constexpr Pow10Bits kPow10[] = {
#include "decimal_pow10_table.inc"
};
static_assert(sizeof kPow10 / sizeof kPow10[0] == kMaxPow10 - kMinPow10 + 1);

// 10^0 .. 10^22: every one exact as a double.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// floor(log2(10^q)) for q in the table's range (checked by the table's script).
constexpr int floor_log2_pow10(std::int64_t q) { return static_cast<int>((q * 217706) >> 16); }

double with_sign(double v, bool negative) { return negative ? -v : v; }

}  // namespace

bool decimal_to_double(const DecimalText& dec, double& out) {
    const std::uint64_t w = dec.digits;
    const std::int64_t q = dec.exponent;
    if (!dec.few_digits) return false;
    if (w == 0) {
        out = with_sign(0.0, dec.negative);
        return true;
    }
    // Both the digits and the power of ten are exact doubles: one correctly
    // rounded multiplication or division gives the nearest double.
    if (w <= (std::uint64_t{1} << 53) && q >= -22 && q <= 22) {
        const double v = static_cast<double>(w);
        out = with_sign(q < 0 ? v / kExactPow10[-q] : v * kExactPow10[q], dec.negative);
        return true;
    }
    if (q < kMinPow10 || q > kMaxPow10) return false;

    // w * 10^q from the 64 leading bits of (w normalised) * (the 128 leading
    // bits of 10^q). The table's bits are truncated and so is the product:
    // the computed bits never exceed the exact ones and fall short of them
    // by at most one unit of the lower word.
    const int lz = std::countl_zero(w);
    const std::uint64_t wn = w << lz;
    const Pow10Bits t = kPow10[q - kMinPow10];
    const U128 first = static_cast<U128>(wn) * t.hi;
    auto hi = static_cast<std::uint64_t>(first >> 64);
    auto lo = static_cast<std::uint64_t>(first);
    if ((hi & 0x1ff) == 0x1ff) {
        // The bits below the rounding bit are all ones: a carry from the
        // table's lower half could reach the kept bits. Add it in.
        const auto carry_in = static_cast<std::uint64_t>((static_cast<U128>(wn) * t.lo) >> 64);
        lo += carry_in;
        if (lo < carry_in) ++hi;
        // Still all ones down to the last bit, and 10^q not exact in the
        // table (only 10^0 .. 10^55 are): the missing bits could carry.
        if (lo == ~std::uint64_t{0} && (q < 0 || q > 55)) return false;
    }
    // hi is in [2^62, 2^64): keep 54 bits, the last one to round with.
    const int upper = static_cast<int>(hi >> 63);
    const int shift = upper + 9;
    std::uint64_t m = hi >> shift;
    // The bits below the rounding bit are zero as far as computed: the
    // decimal may lie exactly halfway between two doubles.
    if ((m & 1) != 0 && (m << shift) == hi && lo <= 1) return false;
    int biased = floor_log2_pow10(q) + 63 - lz + upper + 1023;
    // Subnormal or zero: rounded at another bit, and reported by from_chars.
    if (biased <= 0) return false;
    m = (m + (m & 1)) >> 1;
    if (m == (std::uint64_t{1} << 53)) {
        m >>= 1;
        ++biased;
    }
    if (biased >= 0x7ff) return false;
    const std::uint64_t bits = (static_cast<std::uint64_t>(dec.negative) << 63) |
                               (static_cast<std::uint64_t>(biased) << 52) | (m & ((std::uint64_t{1} << 52) - 1));
    out = std::bit_cast<double>(bits);
    return true;
}

std::from_chars_result json_number_to_double(const char* begin, const char* end, double& d) {
    DecimalText dec;
    if (scan_json_number(begin, end, dec) == end && decimal_to_double(dec, d)) return {end, std::errc()};
    return std::from_chars(begin, end, d);
}

}  // namespace vorn::wire::detail
