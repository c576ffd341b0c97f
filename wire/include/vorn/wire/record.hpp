// Records and tagged unions declared once, as a list of fields; the one
// declaration drives the JSON text writer, the JSON readers (straight from
// text, and from a buffered tree), the MessagePack writer (compact array or
// keyed map) and reader, and the one-line debug text.
//
//     struct Shutdown { std::string reason; };
//     struct Ping {};
//     struct Job { std::string id; std::optional<std::string> note; std::vector<std::string> tags; };
//
//     const Record<Job>& job_record() {
//         static const Record<Job> r("Job", {
//             field("id", &Job::id),                       // required
//             field("note", &Job::note),                   // optional: std::optional, absent = none
//             defaulted("tags", &Job::tags),               // absent (or cut off an array) = {}
//         });
//         return r;
//     }
//     // Lets other records hold a Job (and lists/optionals of them):
//     template <> struct vorn::wire::Codec<Job> : RecordCodec<Job, job_record> {};
//
//     using Message = std::variant<Shutdown, Ping>;
//     const Union<Message>& message_union() {
//         static const Union<Message> u = Union<Message>::internal("Message", "type", {
//             Union<Message>::with_fields<Shutdown>(Record<Shutdown>("Shutdown", {field("reason", &Shutdown::reason)})),
//             Union<Message>::unit<Ping>("Ping"),
//         });
//         return u;
//     }
//
//     std::string text = message_union().to_json(Message{Shutdown{"bye"}});  // {"type":"Shutdown","reason":"bye"}
//     WireResult<Message> back = message_union().from_json(text);            // two phases, positioned errors
//     std::vector<std::uint8_t> mp = message_union().to_msgpack(back.value()); // ["Shutdown","bye"]
//
// Field kinds: required (present in every form); optional (a std::optional
// member: may be absent from the keyed form and reads as none, must stand in
// the array form, as null); defaulted (may be absent from the keyed form and
// from the end of the array form, and then takes its default).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/wire/codec.hpp"
#include "vorn/wire/msgpack_reader.hpp"

namespace vorn::wire {

enum class FieldKind : std::uint8_t { Required, Optional, Defaulted };

template <typename R>
struct Field {
    std::string name;
    FieldKind kind = FieldKind::Required;
    std::function<void(std::string&, const R&)> write_json;
    std::function<void(MsgPackWriter&, const R&)> write_msgpack;
    std::function<WireStatus(const Content&, R&)> read;
    std::function<WireStatus(JsonReader&, R&)> read_text;
    std::function<void(std::string&, const R&)> write_debug;
    std::function<void(R&)> set_default;  // optional: none; defaulted: its default
};

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename C, typename M>
using CodecFor = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;

template <typename UseCodec, typename R, typename M>
Field<R> make_field(std::string name, FieldKind kind, M R::*member) {
    Field<R> f;
    f.name = std::move(name);
    f.kind = kind;
    f.write_json = [member](std::string& out, const R& r) { UseCodec::write_json(out, r.*member); };
    f.write_msgpack = [member](MsgPackWriter& w, const R& r) { UseCodec::write_msgpack(w, r.*member); };
    f.read = [member](const Content& c, R& r) { return UseCodec::read(c, r.*member); };
    f.read_text = [member](JsonReader& rd, R& r) { return UseCodec::read_text(rd, r.*member); };
    f.write_debug = [member](std::string& out, const R& r) { UseCodec::write_debug(out, r.*member); };
    return f;
}
}  // namespace detail

// A required field, or an optional one when the member is a std::optional.
// C: the codec, when not Codec<M>.
template <typename C = void, typename R, typename M>
Field<R> field(std::string name, M R::*member) {
    constexpr bool optional = detail::IsOptional<M>::value;
    Field<R> f = detail::make_field<detail::CodecFor<C, M>>(std::move(name),
                                                             optional ? FieldKind::Optional : FieldKind::Required, member);
    if constexpr (optional) f.set_default = [member](R& r) { (r.*member).reset(); };
    return f;
}

// A field with a default (an empty list or map, false, none, a named variant).
template <typename C = void, typename R, typename M>
Field<R> defaulted(std::string name, M R::*member, M def = M{}) {
    Field<R> f = detail::make_field<detail::CodecFor<C, M>>(std::move(name), FieldKind::Defaulted, member);
    f.set_default = [member, def](R& r) { r.*member = def; };
    return f;
}

// ---- matching buffered content against a field list (shared by records and unions) ----

// Reads fields from a keyed form: names by rule (text, bytes or position);
// unknown names skipped; duplicates and missing fields refused.
template <typename R>
WireStatus read_fields_keyed(const std::vector<Field<R>>& fields, std::span<const ContentMember> members, R& r);
// Reads fields from an array form; `expecting` is the record's own text
// ("struct X", "struct variant U::V") used for a too-short array.
template <typename R>
WireStatus read_fields_seq(const std::vector<Field<R>>& fields, std::span<const Content> elems, R& r,
                           std::string_view expecting);
// Reads fields straight from JSON text (an object or an array already entered).
template <typename R>
WireStatus read_fields_text(const std::vector<Field<R>>& fields, JsonReader& rd, char opened, R& r,
                            std::string_view expecting);
template <typename R>
void write_debug_fields(std::string& out, std::string_view name, const std::vector<Field<R>>& fields, const R& r);

// ---- plain records ----

template <typename R>
class Record {
public:
    Record(std::string name, std::vector<Field<R>> fields)
        : name_(std::move(name)), expecting_("struct " + name_), fields_(std::move(fields)) {}

    const std::string& name() const { return name_; }
    // "struct X": the expectation when the form is of another kind.
    const std::string& expecting() const { return expecting_; }
    const std::vector<Field<R>>& fields() const { return fields_; }

    // {"a":..,"b":..} in declaration order, every field written.
    void write_json(std::string& out, const R& r) const {
        out.push_back('{');
        write_json_members(out, r, true);
        out.push_back('}');
    }
    // The members alone, each preceded by a comma unless `first`.
    void write_json_members(std::string& out, const R& r, bool first) const {
        for (const auto& f : fields_) {
            if (!first) out.push_back(',');
            first = false;
            wire::write_string(out, f.name);
            out.push_back(':');
            f.write_json(out, r);
        }
    }
    // Compact: an array of the fields; keyed: a map from field name to value.
    void write_msgpack(MsgPackWriter& w, const R& r) const {
        if (w.keyed()) w.map_header(fields_.size()); else w.array_header(fields_.size());
        write_msgpack_fields(w, r);
    }
    // The fields alone (keyed: each preceded by its name).
    void write_msgpack_fields(MsgPackWriter& w, const R& r) const {
        for (const auto& f : fields_) {
            if (w.keyed()) w.str(f.name);
            f.write_msgpack(w, r);
        }
    }
    // "X { a: 1, b: \"t\" }", or "X" for a record without fields.
    void write_debug(std::string& out, const R& r) const { write_debug_fields(out, name_, fields_, r); }

    // From a buffered map or array.
    WireStatus read(const Content& c, R& r) const { return read_as(c, r, expecting_); }
    WireStatus read_as(const Content& c, R& r, std::string_view expecting) const {
        if (c.is_map()) return read_fields_keyed(fields_, std::span<const ContentMember>(c.as_map()), r);
        if (c.is_seq()) return read_fields_seq(fields_, std::span<const Content>(c.as_seq()), r, expecting);
        return std::unexpected(invalid_type(c.describe(), expecting));
    }
    // Straight from text: an object or an array of the fields; an array with
    // elements left over is "trailing characters".
    WireStatus read_text(JsonReader& rd, R& r) const {
        WIRE_TRY(char opened, rd.begin_record(expecting_));
        WireStatus body = read_fields_text(fields_, rd, opened, r, expecting_);
        return rd.end_record(opened, std::move(body));
    }

    // ---- whole documents ----
    std::string to_json(const R& r) const {
        std::string out;
        write_json(out, r);
        return out;
    }
    WireResult<R> from_json(std::string_view text) const {
        JsonReader rd(text);
        R r{};
        WIRE_CHECK(read_text(rd, r));
        WIRE_CHECK(rd.end());
        return r;
    }
    std::vector<std::uint8_t> to_msgpack(const R& r, MsgPackLayout layout = MsgPackLayout::Compact) const {
        MsgPackWriter w(layout);
        write_msgpack(w, r);
        return w.take();
    }
    WireResult<R> from_msgpack(std::span<const std::uint8_t> bytes) const {
        WIRE_TRY(Content c, parse_msgpack(bytes));
        R r{};
        WIRE_CHECK(read(c, r));
        return r;
    }
    std::string debug(const R& r) const {
        std::string out;
        write_debug(out, r);
        return out;
    }

private:
    std::string name_;
    std::string expecting_;
    std::vector<Field<R>> fields_;
};

// Codec<X> for a record X declared by `const Record<X>& (*Def)()`.
template <typename R, const Record<R>& (*Def)()>
struct RecordCodec {
    static void write_json(std::string& out, const R& v) { Def().write_json(out, v); }
    static void write_msgpack(MsgPackWriter& w, const R& v) { Def().write_msgpack(w, v); }
    static WireStatus read(const Content& c, R& v) { return Def().read(c, v); }
    static WireStatus read_text(JsonReader& r, R& v) { return Def().read_text(r, v); }
    static void write_debug(std::string& out, const R& v) { Def().write_debug(out, v); }
};

// ---- tagged unions over std::variant ----
// U is a std::variant whose alternatives are distinct types, one per variant
// (an empty struct for a variant without fields).

// One variant of a union: its name, shape and type-erased field list.
template <typename U>
struct Alternative {
    enum class Shape : std::uint8_t { Unit, Struct, Newtype };
    std::string name;
    Shape shape = Shape::Unit;
    std::size_t field_count = 0;
    std::vector<std::string> field_names;  // Struct: in declaration order
    std::function<bool(const U&)> holds;
    std::function<void(std::string&, const U&, bool first)> write_json_members;  // Struct
    std::function<void(std::string&, const U&)> write_json_value;                // Newtype
    std::function<void(MsgPackWriter&, const U&)> write_msgpack_fields;          // Struct (no header)
    std::function<void(MsgPackWriter&, const U&)> write_msgpack_value;           // Newtype
    std::function<void(std::string&, const U&)> write_debug;
    // Struct: from the keyed members / the array elements; `expecting` is
    // "struct variant U::V". Unit: yields the variant. Newtype: read_value.
    std::function<WireResult<U>(std::span<const ContentMember>)> read_keyed;
    std::function<WireResult<U>(std::span<const Content>, std::string_view expecting)> read_seq;
    std::function<WireResult<U>(const Content&)> read_value;
    std::function<WireResult<U>(JsonReader&, char opened, std::string_view expecting)> read_text_fields;
    std::function<WireResult<U>(JsonReader&)> read_text_value;
};

template <typename U>
class Union {
public:
    enum class Style : std::uint8_t { Internal, External };

    // Tagged by one of its own keys: {"type":"V",fields...} / ["V",fields...].
    static Union internal(std::string name, std::string tag_key, std::vector<Alternative<U>> alts) {
        return Union(Style::Internal, std::move(name), std::move(tag_key), std::move(alts));
    }
    // Tagged from outside: "V" / {"V":content}.
    static Union external(std::string name, std::vector<Alternative<U>> alts) {
        return Union(Style::External, std::move(name), {}, std::move(alts));
    }

    // A variant with named fields, declared by its own record (named as the variant).
    template <typename V>
    static Alternative<U> with_fields(Record<V> rec);
    // A variant without fields.
    template <typename V>
    static Alternative<U> unit(std::string name);
    // A variant holding one unnamed value, the member `member` of V (tagged from outside only).
    template <typename V, typename C = void, typename M = void>
    static Alternative<U> newtype(std::string name, M V::*member);

    const std::string& name() const { return name_; }
    const std::string& tag_key() const { return tag_key_; }
    Style style() const { return style_; }
    const std::vector<Alternative<U>>& alternatives() const { return alts_; }
    // The variant names in declaration order.
    std::vector<std::string_view> names() const {
        std::vector<std::string_view> out;
        for (const auto& a : alts_) out.push_back(a.name);
        return out;
    }
    // "internally tagged enum X" (tagged by own key) or "string or map".
    std::string expecting() const {
        return style_ == Style::Internal ? "internally tagged enum " + name_ : std::string(expect::string_or_map);
    }

    void write_json(std::string& out, const U& u) const;
    void write_msgpack(MsgPackWriter& w, const U& u) const;
    // "V { a: 1 }" / "V" / "V(x)": under the variant's bare name.
    void write_debug(std::string& out, const U& u) const { alt_of(u).write_debug(out, u); }

    // From buffered content (both encodings).
    WireResult<U> read(const Content& c) const;
    // Straight from text, nested in a record read from text.
    WireResult<U> read_text(JsonReader& rd) const;

    // ---- whole documents ----
    std::string to_json(const U& u) const {
        std::string out;
        write_json(out, u);
        return out;
    }
    // Tagged by own key: two phases. Phase one walks the text (tag anywhere
    // in the object, or first in an array; other members buffered); its errors
    // carry the position. Phase two matches the buffered members against the
    // chosen variant; its errors carry none.
    WireResult<U> from_json(std::string_view text) const;
    std::vector<std::uint8_t> to_msgpack(const U& u, MsgPackLayout layout = MsgPackLayout::Compact) const {
        MsgPackWriter w(layout);
        write_msgpack(w, u);
        return w.take();
    }
    WireResult<U> from_msgpack(std::span<const std::uint8_t> bytes) const;
    std::string debug(const U& u) const {
        std::string out;
        write_debug(out, u);
        return out;
    }

private:
    Union(Style style, std::string name, std::string tag_key, std::vector<Alternative<U>> alts)
        : style_(style), name_(std::move(name)), tag_key_(std::move(tag_key)), alts_(std::move(alts)) {}

    const Alternative<U>& alt_of(const U& u) const;
    // The variant a name or index stands for (rule: index beyond the last is
    // the value error naming "variant index 0 <= i < n").
    WireResult<std::size_t> find_variant(const Identifier& id) const;
    WireResult<std::size_t> find_variant_name(std::string_view name) const;
    std::string variant_expecting(std::size_t i) const { return "struct variant " + name_ + "::" + alts_[i].name; }
    WireResult<U> read_internal_rest_keyed(std::size_t i, std::span<const ContentMember> rest) const;
    WireResult<U> read_internal_rest_seq(std::size_t i, std::span<const Content> rest) const;
    WireResult<U> read_external_content(std::size_t i, const Content* content) const;
    WireResult<U> read_internal(const Content& c, bool top_level_msgpack) const;
    // The variant a tag names (a top-level MessagePack tag may be an index).
    WireResult<std::size_t> tag_index(const Content& t, bool top_level_msgpack) const;
    // The variant the tag member of `members` names: exactly one is there.
    WireResult<std::size_t> find_tag_member(const ContentMap& members, bool top_level_msgpack) const;

    // ---- reading straight from text ----
    // An internally tagged value read from text: the variant its tag names,
    // its other members (or elements) buffered for the variant's reader.
    struct TaggedText {
        std::size_t chosen = 0;
        Content rest;
    };
    // The variant `name` names; an unknown name's error carries the reader's position.
    WireResult<std::size_t> find_variant_at(JsonReader& rd, std::string_view name) const;
    WireStatus read_tag_text(JsonReader& rd, TaggedText& tagged) const;
    // {"tag":"V",...}, the tag anywhere / ["V",...], the tag first.
    WireStatus buffer_tagged_object(JsonReader& rd, TaggedText& tagged) const;
    WireStatus buffer_tagged_array(JsonReader& rd, TaggedText& tagged) const;
    WireResult<U> read_text_internal(JsonReader& rd) const;
    // What follows the name of {"V":content}, for variant `i`.
    WireResult<U> read_text_external_content(JsonReader& rd, std::size_t i) const;
    WireResult<U> read_text_external(JsonReader& rd) const;

    Style style_;
    std::string name_;
    std::string tag_key_;
    std::vector<Alternative<U>> alts_;
};

// Codec<U> for a union declared by `const Union<U>& (*Def)()`.
template <typename U, const Union<U>& (*Def)()>
struct UnionCodec {
    static void write_json(std::string& out, const U& v) { Def().write_json(out, v); }
    static void write_msgpack(MsgPackWriter& w, const U& v) { Def().write_msgpack(w, v); }
    static WireStatus read(const Content& c, U& v) {
        WIRE_TRY(v, Def().read(c));
        return {};
    }
    static WireStatus read_text(JsonReader& r, U& v) {
        WIRE_TRY(v, Def().read_text(r));
        return {};
    }
    static void write_debug(std::string& out, const U& v) { Def().write_debug(out, v); }
};

}  // namespace vorn::wire

#include "vorn/wire/record_impl.hpp"
