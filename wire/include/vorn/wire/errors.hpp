// Reading errors of the wire engine: one text built from six frames, plus the
// line and column where a JSON text reader stood when it found the fault.
//
// Peers read these texts, so every frame and every description of what was
// found is spelled exactly once, here.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vorn::wire {

class WireError {
public:
    WireError() = default;
    explicit WireError(std::string text) : text_(std::move(text)) {}

    // The frame text without the position ending.
    const std::string& text() const { return text_; }
    bool has_position() const { return line_ != 0; }
    std::uint64_t line() const { return line_; }
    std::uint64_t column() const { return column_; }

    // Sets the position unless one is already set: the innermost reader that
    // saw the fault decides where it stood.
    void fix_position(std::uint64_t line, std::uint64_t column) {
        if (line_ == 0) {
            line_ = line;
            column_ = column;
        }
    }
    void clear_position() { line_ = column_ = 0; }

    // The full text: "{text} at line {line} column {column}" when positioned.
    std::string message() const;

    friend bool operator==(const WireError&, const WireError&) = default;

private:
    std::string text_;
    std::uint64_t line_ = 0;  // 0: no position
    std::uint64_t column_ = 0;
};

template <typename T>
using WireResult = std::expected<T, WireError>;
using WireStatus = std::expected<void, WireError>;

// The six frames.
WireError invalid_type(std::string_view found, std::string_view expected);
WireError invalid_value(std::string_view found, std::string_view expected);
WireError invalid_length(std::uint64_t count, std::string_view expected);
WireError missing_field(std::string_view name);
WireError duplicate_field(std::string_view name);
// "unknown variant `{name}`, expected {one_of(variants)}"; a name that is not
// UTF-8 (bytes read as a name) keeps its bytes. A long name is an excerpt
// (debug_text.hpp), as every value of a peer's that an error quotes.
WireError unknown_variant(std::string_view name, std::span<const std::string_view> variants);
WireError unknown_variant(std::string_view name, std::initializer_list<std::string_view> variants);
// A plain text (syntax errors, "depth limit exceeded", date-time texts).
WireError custom_error(std::string_view text);

// Expectations.
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" ("there are no variants" for none).
std::string one_of(std::span<const std::string_view> names);
std::string one_of(std::initializer_list<std::string_view> names);
// "struct X with 4 elements" / "struct variant U::V with 1 element": `what` is
// the record's expectation ("struct X" or "struct variant U::V").
std::string with_elements(std::string_view what, std::uint64_t count);
// "1 element in sequence" / "{n} elements in sequence".
std::string elements_in_sequence(std::uint64_t count);
// "variant index 0 <= i < {n}".
std::string variant_index_expectation(std::uint64_t count);

// Descriptions of what was found. JSON readers and MessagePack readers differ
// in two of them: null ("null" / "unit value") and floats (the JSON float rule
// / always with a decimal point), so those come in two spellings.
namespace found {
std::string boolean(bool b);                 // boolean `true`
std::string integer(std::uint64_t v);        // integer `5`
std::string integer(std::int64_t v);         // integer `-5`
std::string json_float(double v);            // floating point `1.0`, `1e+16` (JSON float rule)
std::string msgpack_float(double v);         // floating point `10000000000000000.0`, `NaN`
std::string string(std::string_view s);      // string "a\"b" (debug escapes; an excerpt when long)
inline constexpr std::string_view json_null = "null";
inline constexpr std::string_view unit = "unit value";
inline constexpr std::string_view byte_array = "byte array";
inline constexpr std::string_view sequence = "sequence";
inline constexpr std::string_view map = "map";
inline constexpr std::string_view unit_variant = "unit variant";
inline constexpr std::string_view newtype_struct = "newtype struct";
inline constexpr std::string_view newtype_variant = "newtype variant";
inline constexpr std::string_view struct_variant = "struct variant";
inline constexpr std::string_view tuple_variant = "tuple variant";
}  // namespace found

// Expectation texts shared by many readers.
namespace expect {
inline constexpr std::string_view a_string = "a string";
inline constexpr std::string_view a_boolean = "a boolean";
inline constexpr std::string_view a_sequence = "a sequence";
inline constexpr std::string_view a_map = "a map";
inline constexpr std::string_view any_json = "any valid JSON value";
inline constexpr std::string_view field_identifier = "field identifier";
inline constexpr std::string_view variant_identifier = "variant identifier";
inline constexpr std::string_view string_or_map = "string or map";
inline constexpr std::string_view map_with_single_key = "map with a single key";
inline constexpr std::string_view unit = "unit";
}  // namespace expect

// JSON text reader syntax errors.
namespace syntax {
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view expected_string = "expected `\"`";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_unicode = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace syntax

inline constexpr std::string_view kDepthLimitExceeded = "depth limit exceeded";

}  // namespace vorn::wire

// WIRE_TRY(auto x, expr) / WIRE_CHECK(expr): like VORN_TRY / VORN_CHECK, for
// code below the core that returns WireResult / WireStatus. (They work with any
// std::expected whose error converts.)
#define WIRE_CONCAT_INNER(a, b) a##b
#define WIRE_CONCAT(a, b) WIRE_CONCAT_INNER(a, b)
#define WIRE_TRY(decl, expr) WIRE_TRY_IMPL(WIRE_CONCAT(wire_try_, __COUNTER__), decl, expr)
#define WIRE_TRY_IMPL(tmp, decl, expr)                        \
    auto tmp = (expr);                                        \
    if (!tmp) return std::unexpected(std::move(tmp).error()); \
    decl = std::move(*tmp)
#define WIRE_CHECK(expr) WIRE_CHECK_IMPL(WIRE_CONCAT(wire_check_, __COUNTER__), expr)
#define WIRE_CHECK_IMPL(tmp, expr)                                \
    do {                                                          \
        auto tmp = (expr);                                        \
        if (!tmp) return std::unexpected(std::move(tmp).error()); \
    } while (0)
