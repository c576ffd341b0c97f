// Template bodies of record.hpp (included at its end; include record.hpp).
#pragma once

#include <memory>

#include "vorn/wire/record.hpp"

namespace vorn::wire {

namespace detail {
// The field a key names: by exact text, or by position; npos when none.
template <typename R>
std::size_t field_index(const std::vector<Field<R>>& fields, const Identifier& id) {
    // Text takes precedence: once it is set the index is not consulted, even if no name matches.
    // With fields a and b, the text "b" gives 1, while the text "1" gives npos rather than
    // position 1.
    if (id.text) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name == *id.text) return i;
        }
        return static_cast<std::size_t>(-1);
    }
    // The bound is tested before the cast, so an index at or past the end, including one in an
    // empty list, becomes npos and the callers treat it as an unknown key.
    return id.index < fields.size() ? static_cast<std::size_t>(id.index) : static_cast<std::size_t>(-1);
}

// After the last key: the first required field absent, in declaration order,
// is missing; absent optional and defaulted fields take none / their default.
template <typename R>
WireStatus finish_keyed(const std::vector<Field<R>>& fields, const std::vector<bool>& seen, R& r) {
    // Needs seen to have one entry per field. It stops at the first absent required field, so r
    // may already hold defaults for earlier fields when the error comes back; the callers here
    // drop the record in that case.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (seen[i]) continue;
        if (fields[i].kind == FieldKind::Required) return std::unexpected(missing_field(fields[i].name));
        fields[i].set_default(r);
    }
    return {};
}
}  // namespace detail

// Values are read in the order the members arrive, but absences are judged in declaration order
// once the members run out. A bad value is therefore reported before a missing field, and a
// failure leaves r partly filled.
template <typename R>
WireStatus read_fields_keyed(const std::vector<Field<R>>& fields, std::span<const ContentMember> members, R& r) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : members) {
        WIRE_TRY(Identifier id, read_identifier(key, expect::field_identifier));
        std::size_t i = detail::field_index(fields, id);
        // An unknown key is passed over without looking at its value. Internally tagged unions
        // depend on this, because their tag member is still among the members handed in.
        if (i == static_cast<std::size_t>(-1)) continue;
        // Marks are kept by field position, so a field given once by name and once by index also
        // counts as a duplicate. The test precedes the read, so a repeated key is reported even
        // when its second value is malformed.
        if (seen[i]) return std::unexpected(duplicate_field(fields[i].name));
        seen[i] = true;
        WIRE_CHECK(fields[i].read(value, r));
    }
    return detail::finish_keyed(fields, seen, r);
}

// Element i fills field i. With three fields and two elements, field 2 takes its default if its
// kind is Defaulted; a field of another kind fails with invalid_length(2). This is stricter than
// the keyed form, where an absent optional field is accepted.
template <typename R>
WireStatus read_fields_seq(const std::vector<Field<R>>& fields, std::span<const Content> elems, R& r,
                           std::string_view expecting) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i < elems.size()) {
            WIRE_CHECK(fields[i].read(elems[i], r));
        } else if (fields[i].kind == FieldKind::Defaulted) {
            fields[i].set_default(r);
        } else {
            return std::unexpected(invalid_length(i, with_elements(expecting, fields.size())));
        }
    }
    // The surplus is checked only after the fields have been read, so a bad value among them is
    // reported ahead of the wrong length.
    if (elems.size() > fields.size()) {
        return std::unexpected(invalid_length(elems.size(), elements_in_sequence(fields.size())));
    }
    return {};
}

template <typename R>
WireStatus read_fields_text(const std::vector<Field<R>>& fields, JsonReader& rd, char opened, R& r,
                            std::string_view expecting) {
    // The caller has already consumed the opening bracket and passes it as opened; anything other
    // than '[' is read as an object. The closing bracket is left to the caller as well.
    if (opened == '[') {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            WIRE_TRY(bool more, rd.next_element());
            // When the array ends early, the loop still asks next_element once for each remaining
            // field, so the reader has to keep answering false at the closing bracket.
            if (more) {
                WIRE_CHECK(fields[i].read_text(rd, r));
            } else if (fields[i].kind == FieldKind::Defaulted) {
                fields[i].set_default(r);
            } else {
                return std::unexpected(invalid_length(i, with_elements(expecting, fields.size())));
            }
        }
        return {};  // elements left over: the closing bracket's "trailing characters"
    }
    std::vector<bool> seen(fields.size(), false);
    while (true) {
        WIRE_TRY(auto key, rd.next_key());
        if (!key) break;
        // The key is moved into the identifier and must not be used afterwards. The index 0 is
        // only a filler, since field_index ignores it when text is set.
        std::size_t i = detail::field_index(fields, Identifier{std::move(*key), 0});
        if (i == static_cast<std::size_t>(-1)) {
            // Unlike the buffered form, an unknown member cannot just be ignored: its value has to
            // be consumed from the text before next_key can find the following key.
            WIRE_CHECK(rd.skip_value());
            continue;
        }
        if (seen[i]) return std::unexpected(duplicate_field(fields[i].name));
        seen[i] = true;
        WIRE_CHECK(fields[i].read_text(rd, r));
    }
    return detail::finish_keyed(fields, seen, r);
}

// A record with no fields prints as its bare name, without braces; otherwise the result looks like
// P { a: 1, b: 2 }, in declaration order.
template <typename R>
void write_debug_fields(std::string& out, std::string_view name, const std::vector<Field<R>>& fields, const R& r) {
    out.append(name);
    if (fields.empty()) return;
    out.append(" { ");
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out.append(", ");
        out.append(fields[i].name);
        out.append(": ");
        fields[i].write_debug(out, r);
    }
    out.append(" }");
}

// ---- building alternatives ----

template <typename U>
template <typename V>
Alternative<U> Union<U>::with_fields(Record<V> rec) {
    // The callbacks below outlive this call, so they share ownership of the record definition.
    // Copies of the alternative refer to the same constant definition, which lives until the last
    // callback holding it is gone.
    auto def = std::make_shared<const Record<V>>(std::move(rec));
    Alternative<U> a;
    a.name = def->name();
    a.shape = Alternative<U>::Shape::Struct;
    a.field_count = def->fields().size();
    for (const auto& f : def->fields()) a.field_names.push_back(f.name);
    // Alternatives are told apart by C++ type, not by name. The lookups by type compile only if V
    // occurs exactly once among the types of U.
    a.holds = [](const U& u) { return std::holds_alternative<V>(u); };
    a.write_json_members = [def](std::string& out, const U& u, bool first) {
        def->write_json_members(out, std::get<V>(u), first);
    };
    a.write_msgpack_fields = [def](MsgPackWriter& w, const U& u) { def->write_msgpack_fields(w, std::get<V>(u)); };
    a.write_debug = [def](std::string& out, const U& u) { def->write_debug(out, std::get<V>(u)); };
    a.read_keyed = [def](std::span<const ContentMember> members) -> WireResult<U> {
        // The record is filled in a local value and moved into the union only on success, so a
        // failed read never yields a half-filled alternative. V must be value-initializable for
        // this.
        V v{};
        WIRE_CHECK(read_fields_keyed(def->fields(), members, v));
        return U(std::in_place_type<V>, std::move(v));
    };
    a.read_seq = [def](std::span<const Content> elems, std::string_view expecting) -> WireResult<U> {
        V v{};
        WIRE_CHECK(read_fields_seq(def->fields(), elems, v, expecting));
        return U(std::in_place_type<V>, std::move(v));
    };
    a.read_text_fields = [def](JsonReader& rd, char opened, std::string_view expecting) -> WireResult<U> {
        V v{};
        WIRE_CHECK(read_fields_text(def->fields(), rd, opened, v, expecting));
        return U(std::in_place_type<V>, std::move(v));
    };
    return a;
}

// Both readers ignore their input and simply construct V, so the callers must reject unwanted
// content beforehand. The value and text readers are not assigned here; the externally tagged
// paths check the shape before choosing a callback.
template <typename U>
template <typename V>
Alternative<U> Union<U>::unit(std::string name) {
    Alternative<U> a;
    a.name = std::move(name);
    a.shape = Alternative<U>::Shape::Unit;
    a.holds = [](const U& u) { return std::holds_alternative<V>(u); };
    // The name is copied into the callback, because the local alternative it comes from is gone by
    // the time the callback runs.
    a.write_debug = [n = a.name](std::string& out, const U&) { out.append(n); };
    a.read_keyed = [](std::span<const ContentMember>) -> WireResult<U> { return U(std::in_place_type<V>); };
    a.read_seq = [](std::span<const Content>, std::string_view) -> WireResult<U> { return U(std::in_place_type<V>); };
    return a;
}

// V is a wrapper whose one member carries the whole content, so the codec works on that member
// directly and no field name is written. Only the value callbacks are assigned, not the keyed or
// sequence ones, so the externally tagged paths look at the shape first.
template <typename U>
template <typename V, typename C, typename M>
Alternative<U> Union<U>::newtype(std::string name, M V::*member) {
    using Use = detail::CodecFor<C, M>;
    Alternative<U> a;
    a.name = std::move(name);
    a.shape = Alternative<U>::Shape::Newtype;
    a.field_count = 1;
    a.holds = [](const U& u) { return std::holds_alternative<V>(u); };
    a.write_json_value = [member](std::string& out, const U& u) { Use::write_json(out, std::get<V>(u).*member); };
    a.write_msgpack_value = [member](MsgPackWriter& w, const U& u) { Use::write_msgpack(w, std::get<V>(u).*member); };
    a.write_debug = [member, n = a.name](std::string& out, const U& u) {
        out.append(n);
        out.push_back('(');
        Use::write_debug(out, std::get<V>(u).*member);
        out.push_back(')');
    };
    a.read_value = [member](const Content& c) -> WireResult<U> {
        V v{};
        WIRE_CHECK(Use::read(c, v.*member));
        return U(std::in_place_type<V>, std::move(v));
    };
    a.read_text_value = [member](JsonReader& rd) -> WireResult<U> {
        V v{};
        WIRE_CHECK(Use::read_text(rd, v.*member));
        return U(std::in_place_type<V>, std::move(v));
    };
    return a;
}

// ---- union writing ----

template <typename U>
const Alternative<U>& Union<U>::alt_of(const U& u) const {
    // The first alternative that holds the value wins. If two are declared with the same type,
    // writing uses the name of the earlier one.
    for (const auto& a : alts_) {
        if (a.holds(u)) return a;
    }
    return alts_.front();  // unreachable when every type of U is declared
}

// Internal style puts the name beside the fields, as in {"tag":"P","a":1}. External style gives
// "P" for a unit, {"P":{"a":1}} for a struct and {"P":1} for a newtype.
template <typename U>
void Union<U>::write_json(std::string& out, const U& u) const {
    const Alternative<U>& a = alt_of(u);
    using Shape = typename Alternative<U>::Shape;
    if (style_ == Style::Internal) {
        out.push_back('{');
        wire::write_string(out, tag_key_);
        out.push_back(':');
        wire::write_string(out, a.name);
        // The flag says whether the next member is the first in its object. It is false here
        // because the tag already precedes the fields, and true in the external form, where the
        // fields open an object of their own.
        if (a.shape == Shape::Struct) a.write_json_members(out, u, false);
        out.push_back('}');
        return;
    }
    if (a.shape == Shape::Unit) {
        wire::write_string(out, a.name);
        return;
    }
    out.push_back('{');
    wire::write_string(out, a.name);
    out.push_back(':');
    if (a.shape == Shape::Struct) {
        out.push_back('{');
        a.write_json_members(out, u, true);
        out.push_back('}');
    } else {
        a.write_json_value(out, u);
    }
    out.push_back('}');
}

template <typename U>
void Union<U>::write_msgpack(MsgPackWriter& w, const U& u) const {
    const Alternative<U>& a = alt_of(u);
    using Shape = typename Alternative<U>::Shape;
    if (style_ == Style::Internal) {
        // MessagePack headers state their size up front, so the count must match what follows. A
        // struct of three fields gets a header of 4 in both modes: four key and value pairs when
        // keyed, or the name followed by three bare values.
        if (w.keyed()) {
            w.map_header(a.field_count + 1);
            w.str(tag_key_);
        } else {
            w.array_header(a.field_count + 1);
        }
        w.str(a.name);
        if (a.shape == Shape::Struct) a.write_msgpack_fields(w, u);
        return;
    }
    if (a.shape == Shape::Unit) {
        w.str(a.name);
        return;
    }
    // The outer map of one entry is written whether or not the writer is keyed; that setting
    // decides only the form of the struct body inside it.
    w.map_header(1);
    w.str(a.name);
    if (a.shape == Shape::Struct) {
        if (w.keyed()) w.map_header(a.field_count); else w.array_header(a.field_count);
        a.write_msgpack_fields(w, u);
    } else {
        a.write_msgpack_value(w, u);
    }
}

// ---- union reading ----

template <typename U>
WireResult<std::size_t> Union<U>::find_variant_name(std::string_view name) const {
    for (std::size_t i = 0; i < alts_.size(); ++i) {
        if (alts_[i].name == name) return i;
    }
    // The list of names is kept in a local because the span passed to the error builder only
    // borrows it.
    auto n = names();
    return std::unexpected(unknown_variant(name, std::span<const std::string_view>(n)));
}

// An index counts alternatives in declaration order, so reordering them changes what numeric tags
// mean. With three declared, 2 picks the last and 3 is an invalid value.
template <typename U>
WireResult<std::size_t> Union<U>::find_variant(const Identifier& id) const {
    if (id.text) return find_variant_name(*id.text);
    if (id.index < alts_.size()) return static_cast<std::size_t>(id.index);
    return std::unexpected(invalid_value(found::integer(id.index), variant_index_expectation(alts_.size())));
}

template <typename U>
WireResult<U> Union<U>::read_internal_rest_keyed(std::size_t i, std::span<const ContentMember> rest) const {
    return alts_[i].read_keyed(rest);
}

template <typename U>
WireResult<U> Union<U>::read_internal_rest_seq(std::size_t i, std::span<const Content> rest) const {
    // A unit's sequence reader ignores its elements, so the surplus has to be caught here; structs
    // count their own. The tag is already removed, so a unit tag followed by one element reports a
    // length of 1.
    if (alts_[i].shape == Alternative<U>::Shape::Unit && !rest.empty()) {
        return std::unexpected(invalid_length(rest.size(), elements_in_sequence(0)));
    }
    return alts_[i].read_seq(rest, variant_expecting(i));
}

template <typename U>
WireResult<std::size_t> Union<U>::tag_index(const Content& t, bool top_level_msgpack) const {
    // A top-level MessagePack tag may be an index of any unsigned width; an
    // integer written in a signed form names nothing, whatever its value.
    if (top_level_msgpack && t.kind() == Content::Kind::Unsigned && is_unsigned_form(t.int_form())) {
        return find_variant(Identifier{std::nullopt, t.as_unsigned()});
    }
    WIRE_TRY(Identifier id, read_identifier(t, expect::variant_identifier));
    return find_variant(id);
}

// The tag may stand anywhere in the map, and its key may be a string or binary with the same
// bytes. The scan goes on after a match so that a second tag is found; an invalid first tag fails
// before that.
template <typename U>
WireResult<std::size_t> Union<U>::find_tag_member(const ContentMap& members, bool top_level_msgpack) const {
    std::optional<std::size_t> chosen;
    for (const auto& [key, value] : members) {
        bool is_tag = (key.is_str() && key.as_str() == tag_key_) ||
                      (key.kind() == Content::Kind::Bin &&
                       std::string_view(reinterpret_cast<const char*>(key.as_bin().data()), key.as_bin().size()) ==
                           tag_key_);
        if (!is_tag) continue;
        if (chosen) return std::unexpected(duplicate_field(tag_key_));
        WIRE_TRY(chosen, tag_index(value, top_level_msgpack));
    }
    if (!chosen) return std::unexpected(missing_field(tag_key_));
    return *chosen;
}

template <typename U>
WireResult<U> Union<U>::read_internal(const Content& c, bool top_level_msgpack) const {
    if (c.is_map()) {
        WIRE_TRY(std::size_t i, find_tag_member(c.as_map(), top_level_msgpack));
        // The tag member names no field, so the field matching skips it.
        return read_internal_rest_keyed(i, std::span<const ContentMember>(c.as_map()));
    }
    if (c.is_seq()) {
        const ContentSeq& elems = c.as_seq();
        // An empty sequence has no place for the tag, so it is reported as a missing tag field
        // rather than as a wrong length.
        if (elems.empty()) return std::unexpected(missing_field(tag_key_));
        WIRE_TRY(std::size_t i, tag_index(elems[0], top_level_msgpack));
        return read_internal_rest_seq(i, std::span<const Content>(elems).subspan(1));
    }
    return std::unexpected(invalid_type(c.describe(), expecting()));
}

// A null pointer means the bare name form with no content at all, which differs from content that
// is present and holds null. Only a unit accepts the former.
template <typename U>
WireResult<U> Union<U>::read_external_content(std::size_t i, const Content* content) const {
    const Alternative<U>& a = alts_[i];
    using Shape = typename Alternative<U>::Shape;
    switch (a.shape) {
        case Shape::Unit:
            // A unit accepts no content, an explicit null or an empty map, so "U", {"U":null} and
            // {"U":{}} all read alike.
            if (content && !content->is_null() && !(content->is_map() && content->as_map().empty())) {
                return std::unexpected(invalid_type(content->describe(), expect::unit));
            }
            return a.read_seq({}, {});
        case Shape::Struct:
            if (!content) return std::unexpected(invalid_type(found::unit_variant, found::struct_variant));
            if (content->is_map()) return a.read_keyed(std::span<const ContentMember>(content->as_map()));
            if (content->is_seq()) return a.read_seq(std::span<const Content>(content->as_seq()), variant_expecting(i));
            return std::unexpected(invalid_type(content->describe(), found::struct_variant));
        case Shape::Newtype:
            if (!content) return std::unexpected(invalid_type(found::unit_variant, found::newtype_variant));
            return a.read_value(*content);
    }
    return std::unexpected(custom_error("unreachable"));
}

template <typename U>
WireResult<U> Union<U>::read(const Content& c) const {
    if (style_ == Style::Internal) return read_internal(c, false);
    if (c.is_map()) {
        const ContentMap& m = c.as_map();
        // The single key is the variant name, so an empty map is refused just like one with
        // several entries.
        if (m.size() != 1) return std::unexpected(invalid_value(found::map, expect::map_with_single_key));
        WIRE_TRY(Identifier id, read_identifier(m[0].first, expect::variant_identifier));
        WIRE_TRY(std::size_t i, find_variant(id));
        return read_external_content(i, &m[0].second);
    }
    if (c.is_str()) {
        WIRE_TRY(std::size_t i, find_variant_name(c.as_str()));
        return read_external_content(i, nullptr);
    }
    return std::unexpected(invalid_type(c.describe(), expect::string_or_map));
}

// A name lookup knows nothing of the text, so its error is given a position here. Call this right
// after reading the name, before the reader moves on.
template <typename U>
WireResult<std::size_t> Union<U>::find_variant_at(JsonReader& rd, std::string_view name) const {
    auto i = find_variant_name(name);
    if (!i) {
        WireError e = i.error();
        rd.fix_position(e);
        return std::unexpected(std::move(e));
    }
    return *i;
}

// In JSON text the tag must be a string; numeric tags are not taken here, unlike in buffered
// content, where read_identifier decides.
template <typename U>
WireStatus Union<U>::read_tag_text(JsonReader& rd, TaggedText& tagged) const {
    WIRE_TRY(std::string name, rd.read_string(expect::variant_identifier));
    WIRE_TRY(tagged.chosen, find_variant_at(rd, name));
    return {};
}

// The tag may come after other members, whose types are unknown until it is read, so those are
// buffered in order and the tag is left out. {"a":1,"tag":"P","b":2} chooses P and leaves a and b
// as the rest.
template <typename U>
WireStatus Union<U>::buffer_tagged_object(JsonReader& rd, TaggedText& tagged) const {
    WIRE_CHECK(rd.begin_object(expecting()));
    ContentMap members;
    // The body is a lambda so that its early returns still lead to end_object, which receives the
    // outcome; returning straight from the method would bypass it.
    WireStatus body = [&]() -> WireStatus {
        bool have_tag = false;
        while (true) {
            WIRE_TRY(auto key, rd.next_key());
            if (!key) break;
            if (*key == tag_key_) {
                if (have_tag) return std::unexpected(duplicate_field(tag_key_));
                have_tag = true;
                WIRE_CHECK(read_tag_text(rd, tagged));
                continue;
            }
            WIRE_TRY(Content v, rd.read_content());
            room_for_one_more(members);
            members.emplace_back(Content::str(std::move(*key)), std::move(v));
        }
        if (!have_tag) return std::unexpected(missing_field(tag_key_));
        return {};
    }();
    WIRE_CHECK(rd.end_object(std::move(body)));
    tagged.rest = Content::map(std::move(members));
    return {};
}

// Here the tag must be the first element, and an empty array counts as a missing tag. ["P",1,2]
// chooses P and leaves [1,2], so the rest needs no further trimming.
template <typename U>
WireStatus Union<U>::buffer_tagged_array(JsonReader& rd, TaggedText& tagged) const {
    WIRE_CHECK(rd.begin_array(expecting()));
    ContentSeq elems;
    WireStatus body = [&]() -> WireStatus {
        WIRE_TRY(bool more, rd.next_element());
        if (!more) return std::unexpected(missing_field(tag_key_));
        WIRE_CHECK(read_tag_text(rd, tagged));
        while (true) {
            WIRE_TRY(bool again, rd.next_element());
            if (!again) return {};
            WIRE_TRY(Content v, rd.read_content());
            room_for_one_more(elems);
            elems.push_back(std::move(v));
        }
    }();
    WIRE_CHECK(rd.end_array(std::move(body)));
    tagged.rest = Content::seq(std::move(elems));
    return {};
}

template <typename U>
WireResult<U> Union<U>::read_text_internal(JsonReader& rd) const {
    // Phase one straight from the text, phase two from what was buffered;
    // phase-two errors are left for the enclosing reader to position.
    WIRE_TRY(auto next, rd.peek());
    TaggedText tagged;
    if (next == JsonReader::Next::Object) {
        WIRE_CHECK(buffer_tagged_object(rd, tagged));
    } else if (next == JsonReader::Next::Array) {
        WIRE_CHECK(buffer_tagged_array(rd, tagged));
    } else {
        return std::unexpected(rd.invalid_type_here(expecting()));
    }
    // The kind of the buffered rest records which bracket was read, and so selects matching by key
    // or by position. The spans borrow from tagged, which stays alive until the read is done.
    if (tagged.rest.is_map()) {
        return read_internal_rest_keyed(tagged.chosen, std::span<const ContentMember>(tagged.rest.as_map()));
    }
    return read_internal_rest_seq(tagged.chosen, std::span<const Content>(tagged.rest.as_seq()));
}

template <typename U>
WireResult<U> Union<U>::read_text_external_content(JsonReader& rd, std::size_t i) const {
    using Shape = typename Alternative<U>::Shape;
    const Alternative<U>& a = alts_[i];
    if (a.shape == Shape::Unit) {
        WIRE_CHECK(rd.read_unit(expect::unit));
        return a.read_seq({}, {});
    }
    if (a.shape == Shape::Newtype) return a.read_text_value(rd);
    // Held in a local because read_text_fields receives it only as a view.
    std::string expecting_v = variant_expecting(i);
    WIRE_TRY(char opened, rd.begin_record(expecting_v));
    WireResult<U> inner = a.read_text_fields(rd, opened, expecting_v);
    // The record is closed on failure too, with the inner error passed along, and whatever
    // end_record returns takes precedence. This is also where array elements left over by
    // read_fields_text come to light.
    WireStatus closed = rd.end_record(opened, inner ? WireStatus{} : WireStatus(std::unexpected(inner.error())));
    if (!closed) return std::unexpected(closed.error());
    return inner;
}

template <typename U>
WireResult<U> Union<U>::read_text_external(JsonReader& rd) const {
    using Shape = typename Alternative<U>::Shape;
    // Tagged from outside: "Name", or {"Name":content}.
    WIRE_TRY(JsonReader::EnumHead head, rd.begin_enum());
    WIRE_TRY(std::size_t i, find_variant_at(rd, head.name));
    const Alternative<U>& a = alts_[i];
    // The bare name form suits only a unit, and it returns here without end_enum because no object
    // was opened around it.
    if (!head.has_content) {
        if (a.shape == Shape::Struct) return std::unexpected(invalid_type(found::unit_variant, variant_expecting(i)));
        if (a.shape == Shape::Newtype) return std::unexpected(invalid_type(found::unit_variant, found::newtype_variant));
        return a.read_seq({}, {});
    }
    WireResult<U> value = read_text_external_content(rd, i);
    if (!value) return value;
    // Closes the object around the name and content, so a second member after the content is not
    // silently accepted; the value is returned only once this succeeds.
    WIRE_CHECK(rd.end_enum({}));
    return value;
}

template <typename U>
WireResult<U> Union<U>::read_text(JsonReader& rd) const {
    return style_ == Style::Internal ? read_text_internal(rd) : read_text_external(rd);
}

template <typename U>
WireResult<U> Union<U>::from_json(std::string_view text) const {
    JsonReader rd(text);
    WIRE_TRY(U u, read_text(rd));
    // A complete value is not enough: the reader must also be at the end of the text, otherwise
    // the value is dropped and the error returned.
    WIRE_CHECK(rd.end());
    return u;
}

template <typename U>
WireResult<U> Union<U>::from_msgpack(std::span<const std::uint8_t> bytes) const {
    WIRE_TRY(Content c, parse_msgpack(bytes));
    // Only this entry point passes true, which lets the tag be an unsigned integer of any width. A
    // union read through read() passes false and leaves integer tags to read_identifier.
    if (style_ == Style::Internal) return read_internal(c, true);
    return read(c);
}

}  // namespace vorn::wire
