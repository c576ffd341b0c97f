// Content: the buffered tree a document is parsed into before a record tagged
// by one of its own keys is matched against its fields. Unlike a Json document
// it keeps object members in document order (a key given twice stays twice),
// map keys of any kind (MessagePack), byte strings, 32-bit floats and extension
// items, and it remembers whether it came from JSON text or from MessagePack,
// because the two describe null and floats differently in error texts.
//
// An array whose elements are all numbers or nulls is held packed
// (NumberCells): each element keeps its kind, form and value, so every reader
// sees exactly the nodes it would have seen, but a million floats cost nine
// bytes each instead of a node each, and the list readers below convert them
// without building nodes at all.
//
// The primitive readers below read one leaf as a record field wants it, with
// the exact error texts (no position: buffered content has none).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/wire/buffer_sizing.hpp"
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
class NumberCells;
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
    // A sequence held packed (of the cells' origin).
    static Content numbers(std::shared_ptr<const NumberCells> cells);

    Kind kind() const {
        std::size_t i = v_.index();
        return i == kPackedIndex ? Kind::Seq : static_cast<Kind>(i);
    }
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
    // A packed sequence is expanded into nodes on first use (once, kept).
    const ContentSeq& as_seq() const;
    ContentSeq& as_seq();
    // The packed cells of a sequence of numbers, or null.
    const NumberCells* packed() const;
    const ContentMap& as_map() const { return std::get<ContentMap>(v_); }
    ContentMap& as_map() { return std::get<ContentMap>(v_); }
    const ContentExt& as_ext() const { return std::get<ContentExt>(v_); }

    // Any number as the nearest 64-bit float (0 for other kinds).
    double number_as_f64() const;

    // What an error text says was found: "map", "integer `5`", "null" (JSON)
    // or "unit value" (MessagePack), "floating point `1.0`", ...
    std::string describe() const;

    // Packed and node sequences with the same elements are equal.
    friend bool operator==(const Content& a, const Content& b);

private:
    using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, float, double, std::string,
                                 ContentBin, ContentSeq, ContentMap, ContentExt, std::shared_ptr<const NumberCells>>;
    static constexpr std::size_t kPackedIndex = 11;
    template <typename T>
    Content(Origin o, T v) : v_(std::move(v)), origin_(o) {}

    Storage v_;
    Origin origin_ = Origin::Json;
    IntForm form_ = IntForm::U64;
};

// The elements of an array of numbers and nulls, packed: one 64-bit word and
// one tag byte (kind and form) per element, the tags left out while every
// element has the first one's. Built by the readers, then shared read-only.
class NumberCells {
public:
    explicit NumberCells(Origin origin) : origin_(origin) {}
    NumberCells(const NumberCells&) = delete;
    NumberCells& operator=(const NumberCells&) = delete;
    ~NumberCells();

    // Packs a number or null node (anything else: false, nothing added).
    bool push(const Content& c);
    void push_null() { push_cell(null_tag(), kNullBits); }
    void push_unsigned(std::uint64_t v, IntForm form) { push_cell(tag(Content::Kind::Unsigned, form), v); }
    // Non-negative values are Unsigned, as with Content::signed_int.
    void push_signed(std::int64_t v, IntForm form);
    void push_f32(float v);
    void push_f64(double v);
    // Appends float 64 cells while `next(bits)` yields their bits, at most
    // `max` of them; returns how many. Room for `max` is made at once when
    // the first one comes (see make_room), none when none comes;
    // `rest_of_list`: `max` is all the elements the list has left.
    template <typename Next>
    std::size_t append_f64_while(std::size_t max, Next next, bool rest_of_list = false) {
        std::uint64_t bits = 0;
        if (max == 0 || !next(bits)) return 0;
        const std::size_t before = words_.size();
        make_room(max, rest_of_list);
        words_.push_back(bits);
        while (words_.size() - before < max && next(bits)) words_.push_back(bits);
        mark_added(before, f64_tag());
        return words_.size() - before;
    }
    void reserve(std::size_t n) { words_.reserve(n); }

    Origin origin() const { return origin_; }
    std::size_t size() const { return words_.size(); }
    Content::Kind kind_at(std::size_t i) const { return static_cast<Content::Kind>(tag_at(i) >> 4); }
    // Every element is a float 64 (no null, no integer).
    bool all_f64() const { return tags_.empty() && first_tag_ == f64_tag(); }
    // The value of a number element as a 64-bit float; a null is NaN.
    double f64_at(std::size_t i) const;
    // The raw words: with all_f64(), the floats' bits in order.
    const std::vector<std::uint64_t>& words() const { return words_; }
    // The value of an Unsigned element.
    std::uint64_t unsigned_at(std::size_t i) const { return words_[i]; }
    // Element i as the node the reader would otherwise have built.
    Content element(std::size_t i) const;
    // All elements as nodes, built on first call and kept (safe from any thread).
    const ContentSeq& expanded() const;

    // The tag a cell gets: its kind and its integer form (floats and null
    // have the form U64). A list keeps its tags once two of its cells differ
    // in it, so whoever prices a list asks here what each element's tag is.
    static constexpr std::uint8_t tag(Content::Kind k, IntForm f) {
        return static_cast<std::uint8_t>((static_cast<unsigned>(k) << 4) | static_cast<unsigned>(f));
    }
    static constexpr std::uint8_t null_tag() { return tag(Content::Kind::Null, IntForm::U64); }
    static constexpr std::uint8_t f32_tag() { return tag(Content::Kind::F32, IntForm::U64); }
    static constexpr std::uint8_t f64_tag() { return tag(Content::Kind::F64, IntForm::U64); }
    // Non-negative values are Unsigned, as with Content::signed_int.
    static constexpr std::uint8_t signed_tag(std::int64_t v, IntForm f) {
        return tag(v >= 0 ? Content::Kind::Unsigned : Content::Kind::Signed, f);
    }

private:
    static constexpr std::uint64_t kNullBits = 0x7ff8000000000000u;  // a quiet NaN
    std::uint8_t tag_at(std::size_t i) const { return tags_.empty() ? first_tag_ : tags_[i]; }
    // The cells from `before` on were appended with tag t.
    void mark_added(std::size_t before, std::uint8_t t) {
        const std::size_t added = words_.size() - before;
        if (added == 0) return;
        if (tags_.empty() && before == 0) {
            first_tag_ = t;
        } else if (tags_.empty() && t != first_tag_) {
            tags_.assign(before, first_tag_);
            tags_.resize(words_.size(), t);
        } else if (!tags_.empty()) {
            tags_.resize(words_.size(), t);
        }
    }
    void make_room(std::size_t more, bool rest_of_list);
    void push_cell(std::uint8_t t, std::uint64_t word) {
        if (!tags_.empty()) {
            room_for_one_more(tags_);
            tags_.push_back(t);
        } else if (words_.empty()) {
            first_tag_ = t;
        } else if (t != first_tag_) {
            tags_.assign(words_.size(), first_tag_);
            room_for_one_more(tags_);
            tags_.push_back(t);
        }
        room_for_one_more(words_);
        words_.push_back(word);
    }

    Origin origin_;
    std::uint8_t first_tag_ = 0;
    std::vector<std::uint64_t> words_;  // u64, i64, float bits (f32 widened), NaN for null
    std::vector<std::uint8_t> tags_;
    mutable std::atomic<const ContentSeq*> expanded_{nullptr};
};

// Builds the elements of one array as a reader meets them: nodes at first;
// once `kPackFrom` elements have all been numbers or nulls, packed cells,
// into which the reader may push numbers directly (cells() is then set); back
// to nodes at the first element of another kind. Small arrays stay nodes.
class SeqBuilder {
public:
    static constexpr std::size_t kPackFrom = wire::kPackFrom;

    // `declared`: the element count a length header gave (a hint only).
    explicit SeqBuilder(Origin origin, std::uint64_t declared = 0);
    NumberCells* cells() { return cells_.get(); }
    void add(Content c);
    // Back from packed cells to nodes, before an element of another kind.
    void unpack();
    Content finish();

private:
    void pack();

    Origin origin_;
    std::uint64_t declared_;
    bool numbers_only_ = true;
    ContentSeq nodes_;
    std::shared_ptr<NumberCells> cells_;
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
// A list of numbers with each element read as read_f64 (read_f64_or_null when
// `null_as_nan`) reads it; not a sequence: the type error "a sequence"; the
// first element that fails gives its error. Packed cells convert directly.
WireResult<std::vector<double>> read_f64_list(const Content& c, bool null_as_nan);
// Likewise with each element read as read_unsigned(w) reads it.
WireResult<std::vector<std::uint64_t>> read_unsigned_list(const Content& c, IntWidth w);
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
