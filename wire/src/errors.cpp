/*
 * Puts decoding errors into words. The makers join fixed phrases with a description of what was
 * found, from the found helpers, and of what was expected, from one_of or a caller's phrase. They
 * pass the WireError text alone, so the place in the input is added by whoever read it, as
 * JsonReader does through fix_position. message then joins text and position when it is asked for.
 */
#include "vorn/wire/errors.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "decimal_text.hpp"
#include "vorn/wire/debug_text.hpp"
#include "vorn/wire/json_writer.hpp"

namespace vorn::wire {

namespace {

// The result code needs no check: the largest value, 18446744073709551615, takes 20 characters and
// the buffer holds 24. to_chars writes no terminating zero, so the string is built from the end
// pointer.
std::string u64_text(std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// The longest text is that of the smallest value, -9223372036854775808, also 20 characters with
// its sign.
std::string i64_text(std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

}  // namespace

std::string WireError::message() const {
    if (line_ == 0) return text_;
    return text_ + " at line " + u64_text(line_) + " column " + u64_text(column_);
}

WireError invalid_type(std::string_view found, std::string_view expected) {
    std::string t = "invalid type: ";
    t.append(found).append(", expected ").append(expected);
    return WireError(std::move(t));
}

WireError invalid_value(std::string_view found, std::string_view expected) {
    std::string t = "invalid value: ";
    t.append(found).append(", expected ").append(expected);
    return WireError(std::move(t));
}

WireError invalid_length(std::uint64_t count, std::string_view expected) {
    std::string t = "invalid length ";
    t.append(u64_text(count)).append(", expected ").append(expected);
    return WireError(std::move(t));
}

WireError missing_field(std::string_view name) {
    std::string t = "missing field `";
    t.append(name).push_back('`');
    return WireError(std::move(t));
}

WireError duplicate_field(std::string_view name) {
    std::string t = "duplicate field `";
    t.append(name).push_back('`');
    return WireError(std::move(t));
}

WireError unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
    // A name read as bytes (a MessagePack bin) need not be UTF-8. Its bytes
    // are kept: a log line escapes them as they are ("\xff"), which a
    // replacement character would no longer let it do.
    std::string t = "unknown variant `";
    // The name comes from the input and may be of any length, so it goes through excerpt with
    // kValueExcerptBytes; the variants are the caller's own list and are written in full.
    t.append(excerpt(name, Escape::None, kValueExcerptBytes)).append("`, expected ").append(one_of(variants));
    return WireError(std::move(t));
}

WireError unknown_variant(std::string_view name, std::initializer_list<std::string_view> variants) {
    return unknown_variant(name, std::span<const std::string_view>(variants.begin(), variants.size()));
}

WireError custom_error(std::string_view text) { return WireError(std::string(text)); }

// The wording depends on the count: a alone gives `a`, two give `a` or `b`, three give one of `a`,
// `b`, `c`. An empty list gives a sentence of its own instead of an empty string.
std::string one_of(std::span<const std::string_view> names) {
    std::string out;
    switch (names.size()) {
        case 0: return "there are no variants";
        case 1:
            out.push_back('`');
            out.append(names[0]).push_back('`');
            return out;
        case 2:
            out.push_back('`');
            out.append(names[0]).append("` or `").append(names[1]).push_back('`');
            return out;
        default:
            out = "one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i) out.append(", ");
                out.push_back('`');
                out.append(names[i]).push_back('`');
            }
            return out;
    }
}

std::string one_of(std::initializer_list<std::string_view> names) {
    return one_of(std::span<const std::string_view>(names.begin(), names.size()));
}

std::string with_elements(std::string_view what, std::uint64_t count) {
    std::string out(what);
    // Only a count of exactly 1 takes the singular, so 0 reads "with 0 elements".
    out.append(" with ").append(u64_text(count)).append(count == 1 ? " element" : " elements");
    return out;
}

std::string elements_in_sequence(std::uint64_t count) {
    if (count == 1) return "1 element in sequence";
    return u64_text(count) + " elements in sequence";
}

// The count is an exclusive bound: with 3 variants the text ends in i < 3 and the valid indexes
// are 0 to 2.
std::string variant_index_expectation(std::uint64_t count) { return "variant index 0 <= i < " + u64_text(count); }

namespace found {

std::string boolean(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string integer(std::uint64_t v) { return "integer `" + u64_text(v) + "`"; }
std::string integer(std::int64_t v) { return "integer `" + i64_text(v) + "`"; }

std::string json_float(double v) {
    // NaN and the infinities are named here, so format_f64 is handed finite values only.
    if (std::isnan(v)) return "floating point `NaN`";
    if (std::isinf(v)) return v > 0 ? "floating point `inf`" : "floating point `-inf`";
    return "floating point `" + format_f64(v) + "`";
}

// The plain decimal form of the shortest round-trip digits, never with an
// exponent, and always with a decimal point for finite values.
std::string msgpack_float(double v) {
    if (std::isnan(v)) return "floating point `NaN`";
    if (std::isinf(v)) return v > 0 ? "floating point `inf`" : "floating point `-inf`";
    std::string out = "floating point `";
    // signbit also sees the sign of negative zero, which a comparison with 0 would miss, so -0.0
    // keeps its minus. The digits below are then made from the magnitude.
    if (std::signbit(v)) out.push_back('-');
    double mag = std::fabs(v);
    // Zero is written out by hand, so shortest_digits gets a finite value above zero.
    if (mag == 0) {
        out.append("0.0`");
        return out;
    }
    std::string digits;
    int exp = 0;
    detail::shortest_digits(mag, digits, exp);
    detail::append_plain_decimal(out, digits, exp);
    out.push_back('`');
    return out;
}

std::string string(std::string_view s) { return "string " + excerpt(s, Escape::Debug, kValueExcerptBytes); }

}  // namespace found

}  // namespace vorn::wire
