// Content: the buffered tree a document is parsed into before a record tagged
// by one of its own keys is matched against its fields. Unlike a Json document
// it keeps object members in document order (a key given twice stays twice),
// map keys of any kind (MessagePack), byte strings, 32-bit floats and extension
// items, and it remembers whether it came from JSON text or from MessagePack,
// because the two describe null and floats differently in error texts.
//
// The primitive readers below read one leaf as a record field wants it, with
// the exact error texts (no position: buffered content has none).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/wire/errors.hpp"
#include "vorn/wire/json.hpp"

namespace vorn::wire {

enum class Origin : std::uint8_t { Json, MsgPack };

// The MessagePack form an integer was read from. Some readers accept only
// particular forms as names (an index names a field only as uint 8 or uint 64).
enum class IntForm : std::uint8_t { U8, U16, U32, U64, I8, I16, I32, I64 };
// Positive fixint and uint 8 to uint 64 (a non-negative int 8 is not one).
constexpr bool is_unsigned_form(IntForm f) { return f <= IntForm::U64; }

class Content;
using ContentSeq = std::vector<Content>;
using ContentMember = std::pair<Content, Content>;
using ContentMap = std::vector<ContentMember>;

struct ContentBin {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const ContentBin&, const ContentBin&) = default;
};

struct ContentExt {
    std::int8_t type = 0;
    std::vector<std::uint8_t> data;
    friend bool operator==(const ContentExt&, const ContentExt&) = default;
};

class Content {
public:
    // Unsigned holds every non-negative integer, Signed every negative one,
    // whatever form it was written in.
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, F32, F64, Str, Bin, Seq, Map, Ext };

    Content() = default;

    static Content null(Origin o = Origin::Json) { return Content(o, std::monostate{}); }
    static Content boolean(bool b, Origin o = Origin::Json) { return Content(o, b); }
    // Integers keep their sign kind; `form` is how MessagePack wrote them.
    static Content unsigned_int(std::uint64_t v, Origin o = Origin::Json, IntForm form = IntForm::U64);
    static Content signed_int(std::int64_t v, Origin o = Origin::Json, IntForm form = IntForm::I64);
    static Content f64(double v, Origin o = Origin::Json) { return Content(o, v); }
    static Content f32(float v, Origin o = Origin::MsgPack) { return Content(o, v); }
    static Content str(std::string s, Origin o = Origin::Json) { return Content(o, std::move(s)); }
    static Content bin(std::vector<std::uint8_t> b, Origin o = Origin::MsgPack) { return Content(o, ContentBin{std::move(b)}); }
    static Content seq(ContentSeq s, Origin o = Origin::Json) { return Content(o, std::move(s)); }
    static Content map(ContentMap m, Origin o = Origin::Json) { return Content(o, std::move(m)); }
    static Content ext(std::int8_t type, std::vector<std::uint8_t> data) {
        return Content(Origin::MsgPack, ContentExt{type, std::move(data)});
    }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    Origin origin() const { return origin_; }
    IntForm int_form() const { return form_; }

    bool is_null() const { return kind() == Kind::Null; }
    bool is_integer() const { return kind() == Kind::Unsigned || kind() == Kind::Signed; }
    bool is_number() const { return is_integer() || kind() == Kind::F32 || kind() == Kind::F64; }
    bool is_str() const { return kind() == Kind::Str; }
    bool is_seq() const { return kind() == Kind::Seq; }
    bool is_map() const { return kind() == Kind::Map; }

    bool as_bool() const { return std::get<bool>(v_); }
    std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(v_); }
    std::int64_t as_signed() const { return std::get<std::int64_t>(v_); }
    float as_f32() const { return std::get<float>(v_); }
    double as_f64() const { return std::get<double>(v_); }
    const std::string& as_str() const { return std::get<std::string>(v_); }
    const std::vector<std::uint8_t>& as_bin() const { return std::get<ContentBin>(v_).bytes; }
    const ContentSeq& as_seq() const { return std::get<ContentSeq>(v_); }
    ContentSeq& as_seq() { return std::get<ContentSeq>(v_); }
    const ContentMap& as_map() const { return std::get<ContentMap>(v_); }
    ContentMap& as_map() { return std::get<ContentMap>(v_); }
    const ContentExt& as_ext() const { return std::get<ContentExt>(v_); }

    // Any number as the nearest 64-bit float (0 for other kinds).
    double number_as_f64() const;

    // What an error text says was found: "map", "integer `5`", "null" (JSON)
    // or "unit value" (MessagePack), "floating point `1.0`", ...
    std::string describe() const;

    friend bool operator==(const Content&, const Content&) = default;

private:
    using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, float, double, std::string,
                                 ContentBin, ContentSeq, ContentMap, ContentExt>;
    template <typename T>
    Content(Origin o, T v) : v_(std::move(v)), origin_(o) {}

    Storage v_;
    Origin origin_ = Origin::Json;
    IntForm form_ = IntForm::U64;
};

// A Json document as content (objects keep their sorted members).
Content content_from_json(const Json& doc, Origin origin = Origin::Json);

// The integer types record fields declare; they name themselves in errors.
enum class IntWidth : std::uint8_t { U8, U16, U32, U64, Usize };
std::string_view int_width_name(IntWidth w);   // "u8", "u16", "u32", "u64", "usize"
std::uint64_t int_width_max(IntWidth w);

// Primitive readers of one buffered leaf. Texts: the type error with the
// found description and the expectation given; out-of-range integers the value
// error.
WireResult<std::string> read_string(const Content& c);                  // "a string"; a bin of UTF-8 too
WireResult<bool> read_bool(const Content& c);                           // "a boolean"
WireResult<std::uint64_t> read_unsigned(const Content& c, IntWidth w);  // integers only
WireResult<std::int64_t> read_i64(const Content& c);                    // "i64"
WireResult<double> read_f64(const Content& c);                          // any number; "f64"
WireResult<float> read_f32(const Content& c);                           // any number; "f32"
// As read_f64, but null (nil) reads as NaN: where NaN was written as null.
WireResult<double> read_f64_or_null(const Content& c);
// Any JSON value ("any valid JSON value"): nil to null, NaN and the
// infinities to null, maps need text keys, the last of a repeated key wins;
// bins, extension items and non-text keys are refused.
WireResult<Json> read_json(const Content& c);
// Null, or else the type error naming `expected` (a unit, "unit variant X::Y").
WireStatus read_unit(const Content& c, std::string_view expected);

// A name read from a key or tag: a text, or a non-negative index.
struct Identifier {
    std::optional<std::string> text;  // set for a string or a bin holding a name
    std::uint64_t index = 0;          // otherwise
};
// Reads a key or tag as a name: a str, a bin (its bytes as text), or an index
// written as uint 8 / uint 64 (JSON: any non-negative integer). Anything else
// is the type error naming `expected` ("field identifier", "variant identifier").
WireResult<Identifier> read_identifier(const Content& c, std::string_view expected);

}  // namespace vorn::wire
