// Decimal texts of floats shared by the debug renderings and the error
// descriptions: the shortest round-trip digits, and their plain layout.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>

namespace vorn::wire::detail {

// Shortest round-trip digits of `mag` (finite, > 0) and the decimal exponent
// of the first digit, in the width of F.
template <typename F>
void shortest_digits(F mag, std::string& digits, int& exp) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific);
    const char* p = buf;
    for (; p < res.ptr && *p != 'e'; ++p) {
        if (*p != '.') digits.push_back(*p);
    }
    std::from_chars(p + 1 + (p[1] == '+'), res.ptr, exp);
}

// The digits laid out without an exponent, always with a decimal point:
// 0.000ddd, dd.ddd or ddd000.0.
inline void append_plain_decimal(std::string& out, const std::string& digits, int exp) {
    const int n = static_cast<int>(digits.size());
    if (exp < 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out.append(digits);
    } else if (exp < n - 1) {
        out.append(digits, 0, static_cast<std::size_t>(exp + 1));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(exp + 1));
    } else {
        out.append(digits);
        out.append(static_cast<std::size_t>(exp - n + 1), '0');
        out.append(".0");
    }
}

}  // namespace vorn::wire::detail
