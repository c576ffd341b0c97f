// JsonReader: a pull reader over one JSON text. Callers read values in the
// order the text holds them: scalars with the read_* calls, arrays and objects
// member by member. Every error carries the line and column where the reader
// stood ("{text} at line {l} column {c}"; the column counts the bytes read on
// that line). Arrays and objects nest at most kJsonMaxDepth (127) levels
// (buffer_sizing.hpp).
//
// Reading an object:
//
//     WIRE_CHECK(r.begin_object("struct Point"));
//     WireStatus body = [&]() -> WireStatus {
//         while (true) {
//             WIRE_TRY(auto key, r.next_key());
//             if (!key) return {};
//             if (*key == "x") { WIRE_TRY(x, r.read_f64()); } else { WIRE_CHECK(r.skip_value()); }
//         }
//     }();
//     WIRE_CHECK(r.end_object(std::move(body)));
//
// end_object / end_array close the container even when the body failed (so
// the error is positioned after the closing bracket, as a peer expects) and
// return the body's error first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/wire/content.hpp"
#include "vorn/wire/errors.hpp"
#include "vorn/wire/json.hpp"

namespace vorn::wire {

// A JSON number as the text spells it: non-negative integers that fit are
// unsigned, negative ones that fit signed, everything else a 64-bit float.
using JsonNumber = std::variant<std::uint64_t, std::int64_t, double>;

class JsonReader {
public:
    // Arrays and objects may nest this deep; one more is "recursion limit exceeded".
    static constexpr int kMaxDepth = kJsonMaxDepth;

    explicit JsonReader(std::string_view text) : text_(text) {}

    // What the next value starts with, after whitespace (and the colon after
    // a key). End: no more text.
    enum class Next : std::uint8_t { Null, Bool, Number, String, Array, Object, Other, End };
    WireResult<Next> peek();

    // ---- scalars: each reads exactly one value ----
    // A string; any other value is the type error naming `expected`.
    WireResult<std::string> read_string(std::string_view expected = expect::a_string);
    WireResult<bool> read_bool();
    // An integer within the width (negative or larger: the value error; a
    // float: the type error), named "u8"/"u32"/"u64"/"usize" in the texts.
    WireResult<std::uint64_t> read_unsigned(IntWidth w);
    WireResult<std::int64_t> read_i64();
    WireResult<double> read_f64();
    WireResult<float> read_f32();
    // As read_f64, but null reads as NaN: where NaN was written as null.
    WireResult<double> read_f64_or_null();
    // An array of numbers as 64-bit floats ("a sequence"; elements "f64"), null
    // read as NaN when `null_as_nan`. The bulk of a tensor's text: plain
    // decimal floats take a short path, anything else the general one.
    WireResult<std::vector<double>> read_f64_list(bool null_as_nan);
    // Any number, in the kind its text gives.
    WireResult<JsonNumber> read_number(std::string_view expected);
    // Null only; anything else the type error naming `expected`.
    WireStatus read_unit(std::string_view expected);
    // For optional fields: consumes a null and returns true, else consumes
    // nothing and returns false.
    WireResult<bool> read_null_if_present();
    // Any value as a document (duplicate keys: the last wins).
    WireResult<Json> read_json();
    // Any value as buffered content (members in order, duplicates kept).
    WireResult<Content> read_content();
    // Parses one value for well-formedness and drops it.
    WireStatus skip_value();

    // The type error for the value at the reader, naming `expected`: a scalar
    // is consumed so the text can describe it; an array or object is not.
    WireError invalid_type_here(std::string_view expected);

    // ---- arrays ----
    // '[' (else the type error naming `expected`), one level deeper.
    WireStatus begin_array(std::string_view expected);
    // True when another element follows (read it next); false at ']'.
    WireResult<bool> next_element();
    // Consumes ']' (an extra element: "trailing characters", a comma before
    // ']': "trailing comma") and returns body's error first, positioned here.
    WireStatus end_array(WireStatus body);

    // ---- objects ----
    WireStatus begin_object(std::string_view expected);
    // The next key, or nothing at '}'. The member's value is read next.
    WireResult<std::optional<std::string>> next_key();
    WireStatus end_object(WireStatus body);

    // A record reads from an object or from an array of its fields: returns
    // '{' or '[' after entering it (else the type error naming `expected`).
    WireResult<char> begin_record(std::string_view expected);
    WireStatus end_record(char opened, WireStatus body) {
        return opened == '[' ? end_array(std::move(body)) : end_object(std::move(body));
    }

    // ---- unions tagged from outside ----
    // Either a string (a variant without content: has_content false) or a
    // one-member object whose key is the name and whose value is read next,
    // then closed with end_enum. Other values: "expected value".
    struct EnumHead {
        std::string name;
        bool has_content = false;
    };
    WireResult<EnumHead> begin_enum();
    WireStatus end_enum(WireStatus body);

    // ---- the whole text ----
    // Only whitespace may follow: else "trailing characters".
    WireStatus end();

    // ---- positions ----
    std::size_t offset() const { return pos_; }
    // The error positioned where the reader stands (bytes consumed).
    WireError error_here(std::string_view text) const;
    // Positions an unpositioned error where the reader stands.
    void fix_position(WireError& e) const;
    std::pair<std::uint64_t, std::uint64_t> position_of(std::size_t offset) const;

private:
    friend struct JsonReaderAccess;

    std::optional<char> skip_ws();
    WireError peek_error(std::string_view text) const;
    WireStatus prefix();  // the colon owed after a key
    WireStatus parse_ident(std::string_view rest);
    WireResult<JsonNumber> parse_number_any(bool positive);
    bool plain_float_here(double& d);
    std::optional<std::vector<double>> plain_f64_list_here(bool null_as_nan, std::size_t min_rest);
    WireResult<std::string> parse_str();
    WireStatus parse_escape(std::string& out);
    WireResult<std::uint16_t> decode_hex_escape();
    WireStatus ignore_str();
    WireStatus ignore_number();
    WireStatus enter();
    void leave() { ++remaining_depth_; }
    WireStatus end_container(WireStatus body, bool array);
    WireStatus finish_seq();
    WireStatus finish_map();
    WireResult<JsonNumber> number_value(std::string_view expected);

    std::string_view text_;
    std::size_t pos_ = 0;
    int remaining_depth_ = kMaxDepth + 1;
    bool colon_owed_ = false;
    // Per open array/object: whether its next element or member is its first.
    std::vector<bool> firsts_;
};

// Reads a whole text holding one document; anything after it but whitespace
// is "trailing characters".
WireResult<Json> parse_json(std::string_view text);
WireResult<Content> parse_content(std::string_view text);

}  // namespace vorn::wire
