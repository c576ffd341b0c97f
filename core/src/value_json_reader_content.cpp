// Reading a Value from buffered content: the tree a record was parsed into
// first, from JSON text or from MessagePack. The rules follow the text reader;
// what the tree adds: a tag may be given by its index in the array form, the
// tag member may be a one-entry map with an empty map as value, and the errors
// carry no position.
#include <cmath>
#include <limits>

#include "vorn/core/value_json.hpp"

namespace vorn {

namespace {

using wire::Content;
using wire::WireError;
using wire::WireResult;
using wire::WireStatus;

constexpr std::string_view kVariantNames[] = {"Tensor", "Json", "Bytes", "Empty"};

bool from_msgpack(const Content& c) { return c.origin() == wire::Origin::MsgPack; }

// A name given as a str or a bin holding its bytes.
std::optional<std::string_view> name_of(const Content& c) {
    if (c.kind() == Content::Kind::Str) return std::string_view(c.as_str());
    if (c.kind() == Content::Kind::Bin) {
        const auto& b = c.as_bin();
        return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    }
    return std::nullopt;
}

// The tag as the first element of the array form: a name or an index.
WireResult<Value::Kind> kind_from_identifier(const Content& c) {
    WIRE_TRY(auto id, wire::read_identifier(c, wire::expect::variant_identifier));
    if (id.text) return value_form::kind_from_name(*id.text);
    return value_form::kind_from_index(id.index);
}

// The value of the tag member: a name, or a one-entry map from a name to
// null or an empty map.
WireResult<Value::Kind> kind_from_tag_member(const Content& c) {
    if (c.is_str()) return value_form::kind_from_name(c.as_str());
    if (!c.is_map()) return std::unexpected(wire::invalid_type(c.describe(), wire::expect::string_or_map));
    const auto& m = c.as_map();
    if (m.size() != 1) {
        return std::unexpected(wire::invalid_value(wire::found::map, wire::expect::map_with_single_key));
    }
    WIRE_TRY(auto kind, kind_from_identifier(m.front().first));
    const Content& unit = m.front().second;
    if (!unit.is_null() && !(unit.is_map() && unit.as_map().empty())) {
        return std::unexpected(wire::invalid_type(unit.describe(), wire::expect::unit));
    }
    return kind;
}

WireResult<std::vector<double>> tensor_values(const Content& c) { return wire::read_f64_list(c, true); }

WireResult<std::vector<std::uint64_t>> tensor_shape(const Content& c) {
    return wire::read_unsigned_list(c, wire::IntWidth::Usize);
}

// Which tensor field a map key names: 0 values, 1 shape, nullopt for a key
// that is skipped. Integer keys name a field by its index.
WireResult<std::optional<int>> tensor_field(const Content& key) {
    if (auto name = name_of(key)) {
        if (*name == "values") return 0;
        if (*name == "shape") return 1;
        return std::nullopt;
    }
    if (key.is_integer()) {
        if (key.kind() == Content::Kind::Unsigned && key.as_unsigned() < 2) return static_cast<int>(key.as_unsigned());
        return std::nullopt;
    }
    return std::unexpected(wire::invalid_type(key.describe(), wire::expect::field_identifier));
}

WireResult<Value> tensor_from_tree(const Content& c) {
    Tensor t;
    if (c.is_map()) {
        bool seen[2] = {false, false};
        for (const auto& [key, val] : c.as_map()) {
            WIRE_TRY(auto field, tensor_field(key));
            if (!field) continue;
            if (seen[*field]) return std::unexpected(wire::duplicate_field(*field == 0 ? "values" : "shape"));
            seen[*field] = true;
            if (*field == 0) {
                WIRE_TRY(t.values, tensor_values(val));
            } else {
                WIRE_TRY(t.shape, tensor_shape(val));
            }
        }
        if (!seen[0]) return std::unexpected(wire::missing_field("values"));
        if (!seen[1]) return std::unexpected(wire::missing_field("shape"));
        return Value(std::move(t));
    }
    // The array form of the content exists only in MessagePack.
    if (c.is_seq() && from_msgpack(c)) {
        const auto& s = c.as_seq();
        if (s.size() >= 1) {
            WIRE_TRY(t.values, tensor_values(s[0]));
        }
        if (s.size() >= 2) {
            WIRE_TRY(t.shape, tensor_shape(s[1]));
        }
        if (s.size() < 2) {
            return std::unexpected(wire::invalid_length(s.size(), wire::with_elements(value_form::kTensorExpectation, 2)));
        }
        if (s.size() > 2) return std::unexpected(wire::invalid_length(s.size(), wire::elements_in_sequence(2)));
        return Value(std::move(t));
    }
    return std::unexpected(wire::invalid_type(c.describe(), value_form::kTensorExpectation));
}

WireResult<Value> bytes_from_tree(const Content& c) {
    WIRE_TRY(auto bytes, wire::read_unsigned_list(c, wire::IntWidth::U8));
    return Value(Bytes(bytes.begin(), bytes.end()));
}

enum class Member : std::uint8_t { Tag, Content, Other };

WireResult<Member> classify_key(const Content& key) {
    if (auto name = name_of(key)) {
        if (*name == value_form::kTag) return Member::Tag;
        if (*name == value_form::kContent) return Member::Content;
        return Member::Other;
    }
    return std::unexpected(wire::invalid_type(key.describe(), R"("type", "data", or other ignored fields)"));
}

// Members are visited in order, as the text reader visits them, so that the
// first fault in document order is the one reported.
WireResult<Value> from_map(const wire::ContentMap& members) {
    struct Relevant {
        Member which;
        const Content* value;
    };
    std::size_t next = 0;
    auto next_relevant = [&]() -> WireResult<std::optional<Relevant>> {
        while (next < members.size()) {
            const auto& [key, val] = members[next++];
            WIRE_TRY(auto which, classify_key(key));
            if (which != Member::Other) return Relevant{which, &val};
        }
        return std::nullopt;
    };
    auto no_more_members = [&](Value v) -> WireResult<Value> {
        WIRE_TRY(auto extra, next_relevant());
        if (extra) return std::unexpected(wire::duplicate_field(extra->which == Member::Tag ? value_form::kTag : value_form::kContent));
        return v;
    };

    WIRE_TRY(auto first, next_relevant());
    if (!first) return std::unexpected(wire::missing_field(value_form::kTag));
    if (first->which == Member::Tag) {
        WIRE_TRY(auto kind, kind_from_tag_member(*first->value));
        WIRE_TRY(auto second, next_relevant());
        if (!second) {
            if (kind == Value::Kind::Empty) return Value::empty();
            return std::unexpected(wire::missing_field(value_form::kContent));
        }
        if (second->which == Member::Tag) return std::unexpected(wire::duplicate_field(value_form::kTag));
        WIRE_TRY(auto v, value_form::content_from_tree(kind, *second->value));
        return no_more_members(std::move(v));
    }
    // The content came first: the tag must follow it.
    WIRE_TRY(auto second, next_relevant());
    if (!second) return std::unexpected(wire::missing_field(value_form::kTag));
    if (second->which == Member::Content) return std::unexpected(wire::duplicate_field(value_form::kContent));
    WIRE_TRY(auto kind, kind_from_tag_member(*second->value));
    WIRE_TRY(auto v, value_form::content_from_tree(kind, *first->value));
    return no_more_members(std::move(v));
}

WireResult<Value> from_seq(const wire::ContentSeq& elems, bool msgpack) {
    if (elems.empty()) return std::unexpected(wire::invalid_length(0, value_form::kExpectation));
    WIRE_TRY(auto kind, kind_from_identifier(elems[0]));
    if (elems.size() == 1) {
        // MessagePack writes the empty value as its tag alone; JSON text never does.
        if (msgpack && kind == Value::Kind::Empty) return Value::empty();
        return std::unexpected(wire::invalid_length(1, value_form::kExpectation));
    }
    WIRE_TRY(auto v, value_form::content_from_tree(kind, elems[1]));
    if (elems.size() > 2) return std::unexpected(wire::invalid_length(elems.size(), wire::elements_in_sequence(2)));
    return v;
}

}  // namespace

namespace value_form {

WireResult<Value::Kind> kind_from_name(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kVariantNames); ++i) {
        if (name == kVariantNames[i]) return static_cast<Value::Kind>(i);
    }
    return std::unexpected(wire::unknown_variant(name, kVariantNames));
}

WireResult<Value::Kind> kind_from_index(std::uint64_t index) {
    if (index < std::size(kVariantNames)) return static_cast<Value::Kind>(index);
    return std::unexpected(
        wire::invalid_value(wire::found::integer(index), wire::variant_index_expectation(std::size(kVariantNames))));
}

WireResult<Value> content_from_tree(Value::Kind kind, const Content& c) {
    switch (kind) {
        case Value::Kind::Tensor: return tensor_from_tree(c);
        case Value::Kind::Json: {
            WIRE_TRY(auto doc, wire::read_json(c));
            return Value(std::move(doc));
        }
        case Value::Kind::Bytes: return bytes_from_tree(c);
        case Value::Kind::Empty: {
            WIRE_CHECK(wire::read_unit(c, kEmptyExpectation));
            return Value::empty();
        }
    }
    return Value::empty();
}

}  // namespace value_form

WireResult<Value> value_from_content(const Content& c) {
    if (c.is_map()) return from_map(c.as_map());
    if (c.is_seq()) return from_seq(c.as_seq(), from_msgpack(c));
    return std::unexpected(wire::invalid_type(c.describe(), value_form::kExpectation));
}

}  // namespace vorn
