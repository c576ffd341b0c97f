#include "vorn/wire/json_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "list_parts.hpp"
#include "vorn/wire/shortest_decimal.hpp"

namespace vorn::wire {

namespace {

constexpr char kHex[] = "0123456789abcdef";

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the decimal digits of v (below 10^20) ending at `end`; returns
// where they start.
char* digits_backwards(char* end, std::uint64_t v) {
    while (v >= 100) {
        const auto pair = static_cast<std::size_t>(v % 100) * 2;
        v /= 100;
        *--end = kDigitPairs[pair + 1];
        *--end = kDigitPairs[pair];
    }
    if (v >= 10) {
        const auto pair = static_cast<std::size_t>(v) * 2;
        *--end = kDigitPairs[pair + 1];
        *--end = kDigitPairs[pair];
    } else {
        *--end = static_cast<char>('0' + v);
    }
    return end;
}

// Lays out the digits d1..dn with the decimal exponent e of d1 by the float
// rule; `lo`/`hi` bound the plain-notation range.
char* lay_out(char* p, const char* digits, int n, int exp, int lo, int hi) {
    if (exp < lo || exp > hi) {
        *p++ = digits[0];
        if (n > 1) {
            *p++ = '.';
            std::memcpy(p, digits + 1, static_cast<std::size_t>(n - 1));
            p += n - 1;
        }
        *p++ = 'e';
        *p++ = exp < 0 ? '-' : '+';
        char eb[8];
        char* eb_end = eb + sizeof eb;
        char* eb_begin = digits_backwards(eb_end, static_cast<std::uint64_t>(exp < 0 ? -exp : exp));
        std::memcpy(p, eb_begin, static_cast<std::size_t>(eb_end - eb_begin));
        return p + (eb_end - eb_begin);
    }
    if (exp < 0) {
        *p++ = '0';
        *p++ = '.';
        for (int i = 0; i < -exp - 1; ++i) *p++ = '0';
        std::memcpy(p, digits, static_cast<std::size_t>(n));
        return p + n;
    }
    if (exp <= n - 2) {
        std::memcpy(p, digits, static_cast<std::size_t>(exp + 1));
        p += exp + 1;
        *p++ = '.';
        std::memcpy(p, digits + exp + 1, static_cast<std::size_t>(n - exp - 1));
        return p + (n - exp - 1);
    }
    std::memcpy(p, digits, static_cast<std::size_t>(n));
    p += n;
    for (int i = 0; i < exp - n + 1; ++i) *p++ = '0';
    *p++ = '.';
    *p++ = '0';
    return p;
}

constexpr std::uint64_t kPow10u64[] = {
    1u, 10u, 100u, 1000u, 10000u, 100000u, 1000000u, 10000000u, 100000000u, 1000000000u, 10000000000u,
    100000000000u, 1000000000000u, 10000000000000u, 100000000000000u, 1000000000000000u,
    10000000000000000u, 100000000000000000u};

// The number of decimal digits of v (1 <= v < 10^17), without branches:
// floats have 16 or 17 digits about equally often.
int decimal_length(std::uint64_t v) {
    const int t = ((64 - std::countl_zero(v)) * 1233) >> 12;  // floor(log10(2^bits))
    return t + 1 - (v < kPow10u64[t] ? 1 : 0);
}

// Eight digits of x (below 10^8), zero-padded, at p: two independent halves.
void eight_digits(char* p, std::uint32_t x) {
    const std::uint32_t hi = x / 10000;
    const std::uint32_t lo = x % 10000;
    std::memcpy(p, kDigitPairs + 2 * (hi / 100), 2);
    std::memcpy(p + 2, kDigitPairs + 2 * (hi % 100), 2);
    std::memcpy(p + 4, kDigitPairs + 2 * (lo / 100), 2);
    std::memcpy(p + 6, kDigitPairs + 2 * (lo % 100), 2);
}

// Exactly `width` digits of v (v < 10^width), zero-padded, at p.
void fixed_digits(char* p, std::uint64_t v, int width) {
    char* end = p + width;
    while (width >= 8) {
        eight_digits(end - 8, static_cast<std::uint32_t>(v % 100000000));
        v /= 100000000;
        end -= 8;
        width -= 8;
    }
    auto x = static_cast<std::uint32_t>(v);
    while (width >= 2) {
        std::memcpy(end - 2, kDigitPairs + 2 * (x % 100), 2);
        x /= 100;
        end -= 2;
        width -= 2;
    }
    if (width == 1) end[-1] = static_cast<char>('0' + x);
}

// The eight digits of x (below 10^8) as eight ASCII bytes in memory order,
// computed in the lanes of one 64-bit word: halves of four digits, then
// pairs, then single digits.
[[gnu::always_inline]] inline std::uint64_t eight_digits_word(std::uint32_t x) {
    std::uint64_t v = (x / 10000) | (static_cast<std::uint64_t>(x % 10000) << 32);
    const std::uint64_t hundreds = ((v * 10486) >> 20) & 0x0000007F0000007Full;
    v = hundreds | ((v - hundreds * 100) << 16);
    const std::uint64_t tens = ((v * 103) >> 10) & 0x000F000F000F000Full;
    v = tens | ((v - tens * 10) << 8);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v | 0x3030303030303030ull;
}

// The 17 digits of d (10^16 <= d < 10^17) at p.
[[gnu::always_inline]] inline void seventeen_digits(char* p, std::uint64_t d) {
    const std::uint64_t high = d / 100000000;
    *p = static_cast<char>('0' + high / 100000000);
    const std::uint64_t middle = eight_digits_word(static_cast<std::uint32_t>(high % 100000000));
    const std::uint64_t low = eight_digits_word(static_cast<std::uint32_t>(d % 100000000));
    std::memcpy(p + 1, &middle, 8);
    std::memcpy(p + 9, &low, 8);
}

// The float rule for a finite double. The digits are spread to all 17
// places (trailing zeros after the significant ones) and stored whole; the
// text then takes as many of them as it needs. Stored digits are not copied
// again as a block: a wide load over narrower fresh stores stalls.
char* f64_rule(char* p, double v) {
    *p = '-';  // kept only for a negative value; the sign is as random as the data
    p += std::signbit(v) ? 1 : 0;
    if (v == 0) {
        std::memcpy(p, "0.0", 3);
        return p + 3;
    }
    const ShortestDecimal d = shortest_decimal(std::fabs(v));
    const int n = decimal_length(d.digits);
    const int exp = d.exponent + n - 1;
    const std::uint64_t spread = d.digits * kPow10u64[17 - n];

    if (exp < -5 || exp > 15) {
        // d1 at p, the rest after a point at p + 1.
        seventeen_digits(p + 1, spread);
        p[0] = p[1];
        p[1] = '.';
        p += n > 1 ? n + 1 : 1;
        *p++ = 'e';
        *p++ = exp < 0 ? '-' : '+';
        const int a = exp < 0 ? -exp : exp;  // at most 324
        if (a >= 100) {
            *p++ = static_cast<char>('0' + a / 100);
            std::memcpy(p, kDigitPairs + 2 * (a % 100), 2);
            return p + 2;
        }
        if (a >= 10) {
            std::memcpy(p, kDigitPairs + 2 * a, 2);
            return p + 2;
        }
        *p++ = static_cast<char>('0' + a);
        return p;
    }
    if (exp < 0) {
        std::memcpy(p, "0.0000", 6);
        p += 1 - exp;  // "0." and -exp - 1 zeros
        seventeen_digits(p, spread);
        return p + n;
    }
    if (exp >= n - 1) {
        // A whole number of at most 16 digits: the spread zeros pad it.
        seventeen_digits(p, spread);
        p += exp + 1;
        std::memcpy(p, ".0", 2);
        return p + 2;
    }
    // The point after exp + 1 digits: every digit one place on, then the
    // leading ones again in front of the point.
    seventeen_digits(p + 1, spread);
    fixed_digits(p, spread / kPow10u64[16 - exp], exp + 1);
    p[exp + 1] = '.';
    return p + n + 1;
}

// f32 keeps std::to_chars: few texts hold one.
char* f32_rule(char* p, float v) {
    if (std::signbit(v)) *p++ = '-';
    float mag = std::fabs(v);
    if (mag == 0) {
        std::memcpy(p, "0.0", 3);
        return p + 3;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific);
    char digits[32];
    int n = 0;
    const char* q = buf;
    for (; q < res.ptr && *q != 'e'; ++q) {
        if (*q != '.') digits[n++] = *q;
    }
    int exp = 0;
    std::from_chars(q + 1 + (q[1] == '+'), res.ptr, exp);
    return lay_out(p, digits, n, exp, -6, 12);
}

}  // namespace

char* write_f64_chars(char* out, double v) {
    if (!std::isfinite(v)) {
        std::memcpy(out, "null", 4);
        return out + 4;
    }
    return f64_rule(out, v);
}

void write_string(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t run = 0;  // start of the pending run of bytes that need no escape
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        out.push_back('\\');
        switch (c) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '\b': out.push_back('b'); break;
            case '\f': out.push_back('f'); break;
            case '\n': out.push_back('n'); break;
            case '\r': out.push_back('r'); break;
            case '\t': out.push_back('t'); break;
            default:
                out.append("u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xf]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

void write_u64(std::string& out, std::uint64_t v) {
    char buf[24];
    char* end = buf + sizeof buf;
    char* begin = digits_backwards(end, v);
    out.append(begin, static_cast<std::size_t>(end - begin));
}

void write_i64(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void write_f64(std::string& out, double v) {
    char buf[kF64Room];
    out.append(buf, write_f64_chars(buf, v));
}

namespace {

// Values per part when a list is written in parts: below this a thread costs
// more than the formatting it takes over.
constexpr std::size_t kWriteValuesPerPart = std::size_t{1} << 12;

// Room for one value's text and the comma before it.
constexpr std::size_t kValueRoom = kMaxF64Chars + 1;

char* write_f64_run(char* q, std::span<const double> values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) *q++ = ',';
        q = write_f64_chars(q, values[i]);
    }
    return q;
}

}  // namespace

void write_f64_list(std::string& out, std::span<const double> values) {
    const std::size_t old = out.size();
    const std::size_t parts = detail::list_parts(values.size(), kWriteValuesPerPart);
    const std::size_t per = (values.size() + parts - 1) / parts;
    // Each part writes into a region of its own, with room for the scratch
    // beyond its last text, so that no two threads touch the same bytes; the
    // texts are then moved together in order. Each value's scratch beyond its
    // text is overwritten by the next one.
    out.resize_and_overwrite(old + values.size() * kValueRoom + parts * kF64Room, [&](char* p, std::size_t) {
        std::array<char*, detail::kMaxListParts> begins{};
        std::array<char*, detail::kMaxListParts> ends{};
        for (std::size_t i = 0; i < parts; ++i)
            begins[i] = p + old + std::min(values.size(), i * per) * kValueRoom + i * kF64Room;
        detail::run_list_parts(parts, [&](std::size_t i) {
            const std::size_t first = std::min(values.size(), i * per);
            ends[i] = write_f64_run(begins[i], values.subspan(first, std::min(per, values.size() - first)));
        });
        char* q = ends[0];
        for (std::size_t i = 1; i < parts; ++i) {
            if (ends[i] == begins[i]) continue;
            *q++ = ',';
            std::memmove(q, begins[i], static_cast<std::size_t>(ends[i] - begins[i]));
            q += ends[i] - begins[i];
        }
        return static_cast<std::size_t>(q - p);
    });
}

void write_f32(std::string& out, float v) {
    if (!std::isfinite(v)) {
        out.append("null");
        return;
    }
    char buf[32];
    out.append(buf, f32_rule(buf, v));
}

std::string format_f64(double v) {
    char buf[kF64Room];
    return std::string(buf, f64_rule(buf, v));
}

std::string format_f32(float v) {
    char buf[32];
    return std::string(buf, f32_rule(buf, v));
}

void write_json(std::string& out, const Json& doc) {
    switch (doc.kind()) {
        case Json::Kind::Null: out.append("null"); break;
        case Json::Kind::Bool: out.append(doc.as_bool() ? "true" : "false"); break;
        case Json::Kind::Unsigned: write_u64(out, doc.as_unsigned()); break;
        case Json::Kind::Negative: write_i64(out, doc.as_negative()); break;
        case Json::Kind::Float: write_f64(out, doc.as_float()); break;
        case Json::Kind::String: write_string(out, doc.as_string()); break;
        case Json::Kind::Array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : doc.as_array()) {
                if (!first) out.push_back(',');
                first = false;
                write_json(out, e);
            }
            out.push_back(']');
            break;
        }
        case Json::Kind::Object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, v] : doc.as_object()) {
                if (!first) out.push_back(',');
                first = false;
                write_string(out, k);
                out.push_back(':');
                write_json(out, v);
            }
            out.push_back('}');
            break;
        }
    }
}

std::string to_text(const Json& doc) {
    std::string s;
    write_json(s, doc);
    return s;
}

}  // namespace vorn::wire
