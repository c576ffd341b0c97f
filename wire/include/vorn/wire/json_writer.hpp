// Compact JSON text: no whitespace, object members in key order, strings with
// the minimal escapes, floats by the shortest round-trip rule below.
//
// Float rule: take the shortest digit string d1..dn that reads back to the same
// float and the exponent E of d1. E in [-5, 15] (f32: [-6, 12]) is written in
// plain decimal with at least one digit either side of the point (1.0, 0.00001,
// 1000000000000000.0); otherwise d1[.d2..dn]e(+|-)|E| (1e+16, 1e-6). NaN and the
// infinities have no JSON spelling and are written as null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vorn/wire/json.hpp"

namespace vorn::wire {

void write_string(std::string& out, std::string_view s);
void write_u64(std::string& out, std::uint64_t v);
void write_i64(std::string& out, std::int64_t v);
// Writes null for a non-finite value.
void write_f64(std::string& out, double v);
// The same into a buffer with room for kF64Room bytes, some of which may be
// written as scratch beyond the text (at most kMaxF64Chars); returns the
// text's end.
inline constexpr std::size_t kMaxF64Chars = 24;  // -2.2250738585072014e-308
inline constexpr std::size_t kF64Room = 48;
char* write_f64_chars(char* out, double v);
// The values separated by commas (no brackets), in one pass over a buffer
// grown once: the bulk of a tensor's text.
void write_f64_list(std::string& out, std::span<const double> values);
void write_f32(std::string& out, float v);
void write_json(std::string& out, const Json& doc);

// The float rule alone, for finite values (texts that describe a float).
std::string format_f64(double v);
std::string format_f32(float v);

std::string to_text(const Json& doc);

}  // namespace vorn::wire
