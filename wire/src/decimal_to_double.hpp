// Decimal text to double in one scan, with exactly the value std::from_chars
// gives. Reading long lists of floats is most of a worker's time on a large
// forward: the scan that checks a number's form also gathers its digits, and
// the conversion takes an exact short path for nearly every text, leaving
// the rare ones it cannot decide (more than 19 significant digits, a tie
// between two doubles, results near or past the ends of the normal range) to
// std::from_chars on the same text.
#pragma once

#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorn::wire::detail {

// A number's text as a decimal: (-1)^negative * digits * 10^exponent, with
// `digits` holding every significant digit when `few_digits`.
struct DecimalText {
    std::uint64_t digits = 0;
    std::int64_t exponent = 0;
    bool negative = false;
    bool few_digits = true;          // at most 19 significant digits
    bool point_or_exponent = false;  // a '.' or an exponent was written
};

// The double nearest the decimal (ties to even) when it is zero or a normal
// double and the short paths decide it exactly; false for anything else.
bool decimal_to_double(const DecimalText& dec, double& out);

// Eight bytes from p as one little-endian word (the first byte lowest).
inline std::uint64_t load_eight(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
}

// The top bit of each byte of `v` that is not an ASCII digit: below '0' the
// top bit is set after subtracting 0x30, above '9' after adding 0x46. Bytes
// after the first non-digit may be marked wrongly (a borrow or a carry
// crosses into them), the first non-digit never is, nor any digit before it.
inline std::uint64_t non_digit_bytes(std::uint64_t v) {
    return ((v + 0x4646464646464646u) | (v - 0x3030303030303030u)) & 0x8080808080808080u;
}

// The number spelled by eight digit values (0 to 9, the first in the lowest
// byte): pairs, then fours, then all eight, one multiplication each.
inline std::uint64_t eight_digits_value(std::uint64_t d) {
    d = ((d * (10 * 256 + 1)) >> 8) & 0x00ff00ff00ff00ffu;       // 2-digit numbers in the even bytes
    d = ((d * (100 * 65536 + 1)) >> 16) & 0x0000ffff0000ffffu;   // 4-digit numbers in the even halves
    return (d * (10000 * (std::uint64_t{1} << 32) + 1)) >> 32;   // the 8-digit number
}

inline constexpr std::uint64_t kPow10Below8[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Appends the digits from p on to w, eight at a time while eight bytes can
// be read, the last few of a run (fewer than eight) at once as well; returns
// the end of the run.
[[gnu::always_inline]] inline const char* gather_digits(const char* p, const char* end, std::uint64_t& w) {
    while (end - p >= 8) {
        const std::uint64_t v = load_eight(p);
        const std::uint64_t stops = non_digit_bytes(v);
        const std::uint64_t d = v - 0x3030303030303030u;
        if (stops == 0) {
            w = w * 100000000 + eight_digits_value(d);
            p += 8;
            continue;
        }
        // n digits, then a non-digit: shifted to the top, the digits are read
        // with zeros before them (the bytes from the non-digit on drop out).
        const int n = std::countr_zero(stops) >> 3;
        const std::uint64_t part = n == 0 ? 0 : eight_digits_value(d << (64 - 8 * n));
        w = w * kPow10Below8[n] + part;
        return p + n;
    }
    while (p < end && static_cast<unsigned>(*p - '0') < 10) {
        w = w * 10 + static_cast<unsigned>(*p - '0');
        ++p;
    }
    return p;
}

// Exponents beyond this are counted as this: far past any double either way.
inline constexpr std::int64_t kExponentCap = 100'000'000;

// A JSON number -?(0|[1-9]D*)(\.D+)?([eE][+-]?D+)? at p (not beyond end):
// its end, with the decimal in `dec`; nullptr when p does not start one.
[[gnu::always_inline]] inline const char* scan_json_number(const char* p, const char* end, DecimalText& dec) {
    const auto digit = [](char c) { return static_cast<unsigned>(c - '0') < 10; };
    dec.negative = p < end && *p == '-';
    p += dec.negative;
    const char* const int_begin = p;
    std::uint64_t w = 0;
    p = gather_digits(p, end, w);
    if (p == int_begin || (*int_begin == '0' && p - int_begin > 1)) return nullptr;
    std::ptrdiff_t count = p - int_begin;
    std::int64_t exponent = 0;
    dec.point_or_exponent = false;
    if (p < end && *p == '.') {
        ++p;
        const char* const frac_begin = p;
        p = gather_digits(p, end, w);
        if (p == frac_begin) return nullptr;
        count += p - frac_begin;
        exponent = -(p - frac_begin);
        dec.point_or_exponent = true;
    }
    const char* const mantissa_end = p;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negative_exp = false;
        if (p < end && (*p == '+' || *p == '-')) {
            negative_exp = *p == '-';
            ++p;
        }
        const char* const exp_begin = p;
        std::int64_t e = 0;
        while (p < end && digit(*p)) {
            if (e < kExponentCap) e = e * 10 + (*p - '0');
            ++p;
        }
        if (p == exp_begin) return nullptr;
        exponent += negative_exp ? -e : e;
        dec.point_or_exponent = true;
    }
    dec.few_digits = true;
    if (count > 19) {
        // Leading zeros (0.000ddd) are not significant; past 19 others the
        // digits no longer fit, and `w` has wrapped.
        std::ptrdiff_t zeros = 0;
        for (const char* s = int_begin; s < mantissa_end && (*s == '0' || *s == '.'); ++s) zeros += *s == '0';
        dec.few_digits = count - zeros <= 19;
    }
    dec.digits = w;
    dec.exponent = exponent;
    return p;
}

// The double of a JSON number's text [begin, end) as a whole, and the
// outcome, exactly as std::from_chars(begin, end, d) gives them.
std::from_chars_result json_number_to_double(const char* begin, const char* end, double& d);

}  // namespace vorn::wire::detail
