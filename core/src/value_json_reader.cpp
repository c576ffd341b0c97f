// Reading a Value straight from JSON text. The tag normally comes first (the
// writer puts it there), so the content is decoded as it is read; only content
// that precedes its tag is parsed into a tree and decoded once the tag is known.
#include <utility>

#include "vorn/core/value_json.hpp"

namespace vorn {

namespace {

using wire::JsonReader;
using wire::WireResult;
using wire::WireStatus;

enum class Member : std::uint8_t { Tag, Content };

// The next "type" or "data" member, dropping every other member on the way;
// nothing at the end of the object.
WireResult<std::optional<Member>> next_relevant_key(JsonReader& r) {
    while (true) {
        WIRE_TRY(auto key, r.next_key());
        if (!key) return std::nullopt;
        if (*key == value_form::kTag) return Member::Tag;
        if (*key == value_form::kContent) return Member::Content;
        WIRE_CHECK(r.skip_value());
    }
}

// The tag member's value: a name, or a one-member object from a name to null.
WireResult<Value::Kind> read_tag(JsonReader& r) {
    WIRE_TRY(auto head, r.begin_enum());
    auto kind = value_form::kind_from_name(head.name);
    if (!kind) {
        r.fix_position(kind.error());  // reported where the name ends
        return kind;
    }
    if (head.has_content) WIRE_CHECK(r.end_enum(r.read_unit(wire::expect::unit)));
    return kind;
}

// Null stands for a NaN or an infinity, which the writer wrote as null.
WireResult<std::vector<double>> read_values(JsonReader& r) { return r.read_f64_list(true); }

template <typename T>
WireResult<std::vector<T>> read_unsigned_array(JsonReader& r, wire::IntWidth width) {
    WIRE_CHECK(r.begin_array(wire::expect::a_sequence));
    std::vector<T> out;
    WireStatus body = [&]() -> WireStatus {
        while (true) {
            WIRE_TRY(bool more, r.next_element());
            if (!more) return {};
            WIRE_TRY(auto n, r.read_unsigned(width));
            out.push_back(static_cast<T>(n));
        }
    }();
    WIRE_CHECK(r.end_array(std::move(body)));
    return out;
}

// The tensor content reads only as an object, "values" and "shape" in any order.
WireResult<Value> read_tensor(JsonReader& r) {
    WIRE_CHECK(r.begin_object(value_form::kTensorExpectation));
    Tensor t;
    bool has_values = false;
    bool has_shape = false;
    WireStatus body = [&]() -> WireStatus {
        while (true) {
            WIRE_TRY(auto key, r.next_key());
            if (!key) break;
            if (*key == "values") {
                if (has_values) return std::unexpected(wire::duplicate_field("values"));
                has_values = true;
                WIRE_TRY(t.values, read_values(r));
            } else if (*key == "shape") {
                if (has_shape) return std::unexpected(wire::duplicate_field("shape"));
                has_shape = true;
                WIRE_TRY(t.shape, read_unsigned_array<std::uint64_t>(r, wire::IntWidth::Usize));
            } else {
                WIRE_CHECK(r.skip_value());
            }
        }
        if (!has_values) return std::unexpected(wire::missing_field("values"));
        if (!has_shape) return std::unexpected(wire::missing_field("shape"));
        return {};
    }();
    WIRE_CHECK(r.end_object(std::move(body)));
    return Value(std::move(t));
}

WireResult<Value> read_content(JsonReader& r, Value::Kind kind) {
    switch (kind) {
        case Value::Kind::Tensor: return read_tensor(r);
        case Value::Kind::Json: {
            WIRE_TRY(auto doc, r.read_json());
            return Value(std::move(doc));
        }
        case Value::Kind::Bytes: {
            WIRE_TRY(auto bytes, read_unsigned_array<std::uint8_t>(r, wire::IntWidth::U8));
            return Value(std::move(bytes));
        }
        case Value::Kind::Empty: {
            WIRE_CHECK(r.read_unit(value_form::kEmptyExpectation));
            return Value::empty();
        }
    }
    return Value::empty();
}

WireResult<Value> read_object_form(JsonReader& r) {
    WIRE_CHECK(r.begin_object(value_form::kExpectation));
    Value out;
    WireStatus body = [&]() -> WireStatus {
        WIRE_TRY(auto first, next_relevant_key(r));
        if (!first) return std::unexpected(wire::missing_field(value_form::kTag));
        if (*first == Member::Tag) {
            WIRE_TRY(auto kind, read_tag(r));
            WIRE_TRY(auto second, next_relevant_key(r));
            if (!second) {
                if (kind == Value::Kind::Empty) return {};
                return std::unexpected(wire::missing_field(value_form::kContent));
            }
            if (*second == Member::Tag) return std::unexpected(wire::duplicate_field(value_form::kTag));
            WIRE_TRY(out, read_content(r, kind));
        } else {
            // Content before its tag: held as a tree until the tag says what it is.
            WIRE_TRY(auto held, r.read_content());
            WIRE_TRY(auto second, next_relevant_key(r));
            if (!second) return std::unexpected(wire::missing_field(value_form::kTag));
            if (*second == Member::Content) return std::unexpected(wire::duplicate_field(value_form::kContent));
            WIRE_TRY(auto kind, read_tag(r));
            WIRE_TRY(out, value_form::content_from_tree(kind, held));
        }
        WIRE_TRY(auto extra, next_relevant_key(r));
        if (extra) {
            return std::unexpected(wire::duplicate_field(*extra == Member::Tag ? value_form::kTag : value_form::kContent));
        }
        return {};
    }();
    WIRE_CHECK(r.end_object(std::move(body)));
    return out;
}

// [tag, content]: no writer produces it, readers take it.
WireResult<Value> read_array_form(JsonReader& r) {
    WIRE_CHECK(r.begin_array(value_form::kExpectation));
    Value out;
    WireStatus body = [&]() -> WireStatus {
        WIRE_TRY(bool has_tag, r.next_element());
        if (!has_tag) return std::unexpected(wire::invalid_length(0, value_form::kExpectation));
        WIRE_TRY(auto name, r.read_string(wire::expect::variant_identifier));
        auto kind = value_form::kind_from_name(name);
        if (!kind) {
            r.fix_position(kind.error());
            return std::unexpected(std::move(kind).error());
        }
        WIRE_TRY(bool has_content, r.next_element());
        if (!has_content) return std::unexpected(wire::invalid_length(1, value_form::kExpectation));
        WIRE_TRY(out, read_content(r, *kind));
        return {};
    }();
    WIRE_CHECK(r.end_array(std::move(body)));
    return out;
}

}  // namespace

WireResult<Value> read_value_json(JsonReader& r) {
    WIRE_TRY(auto next, r.peek());
    if (next == JsonReader::Next::Object) return read_object_form(r);
    if (next == JsonReader::Next::Array) return read_array_form(r);
    auto err = r.invalid_type_here(value_form::kExpectation);
    r.fix_position(err);
    return std::unexpected(std::move(err));
}

WireResult<Value> value_from_json_text(std::string_view text) {
    JsonReader r(text);
    WIRE_TRY(auto v, read_value_json(r));
    WIRE_CHECK(r.end());
    return v;
}

}  // namespace vorn
