// Reading a Value straight from MessagePack bytes (a whole uploaded or
// downloaded value), item by item: the tensor's floats go straight into the
// value without a tree. Content that comes before its tag is held as a tree and
// decoded by the buffered rules once the tag is known.
#include <algorithm>
#include <cmath>
#include <limits>

#include "vorn/core/value_msgpack.hpp"

namespace vorn {

namespace {

using wire::MsgPackItem;
using wire::MsgPackReader;
using wire::WireResult;
using wire::WireStatus;
using Item = MsgPackItem::Kind;

// Enters an array or map header; leaves the level when done.
struct Level {
    MsgPackReader& r;
    // Runs on every way out of the scope, including the early returns inside WIRE_TRY. next() has
    // already entered the level when it returns an Array or Map item, so build one Level right
    // after such an item and do not also call leave() for it.
    ~Level() { r.leave(); }
};

// An integer counts as a variant index only in the U8 or U64 form. The same number in another form
// ends in the type error of kind_from_item.
bool is_index_form(const MsgPackItem& item) {
    return item.kind == Item::Unsigned && (item.form == wire::IntForm::U8 || item.form == wire::IntForm::U64);
}

// A variant named by a str, a bin holding its name, or its index.
WireResult<Value::Kind> kind_from_item(const MsgPackItem& item) {
    if (item.kind == Item::Str || item.kind == Item::Bin) return value_form::kind_from_name(item.bytes);
    if (is_index_form(item)) return value_form::kind_from_index(item.u);
    return std::unexpected(wire::invalid_type(item.describe(), wire::expect::variant_identifier));
}

// The tag under "type": a name, an index, or a one-entry map from a name to
// nil or an empty map.
WireResult<Value::Kind> read_tag(MsgPackReader& r) {
    WIRE_TRY(auto item, r.next());
    if (item.kind != Item::Map) return kind_from_item(item);
    Level level{r};
    // An empty map fails here as well as one with several entries, before any key is read.
    if (item.count != 1) return std::unexpected(wire::invalid_value(wire::found::map, wire::expect::map_with_single_key));
    WIRE_TRY(auto name, r.next());
    // A container cannot name a variant, and kind_from_item refuses it next. Its own level is left
    // first, so that the leave() in Level's destructor closes the tag's map and not this inner
    // one.
    if (name.kind == Item::Array || name.kind == Item::Map) r.leave();
    WIRE_TRY(auto kind, kind_from_item(name));
    WIRE_TRY(auto unit, r.next());
    if (unit.kind == Item::Nil) return kind;
    // The inner level is left before the count is tested, since both outcomes return. An empty map
    // passes as a unit; one with entries falls through to the error.
    if (unit.kind == Item::Map) {
        r.leave();
        if (unit.count == 0) return kind;
    }
    return std::unexpected(wire::invalid_type(unit.describe(), wire::expect::unit));
}

// Success is reported through `ok` because every double, NaN included, can be a proper result.
// Integers beyond 2^53 may lose their low bits in the conversion.
double number_or_nan(const MsgPackItem& item, bool& ok) {
    ok = true;
    switch (item.kind) {
        case Item::F64:
        case Item::F32: return item.f;
        case Item::Unsigned: return static_cast<double>(item.u);
        case Item::Signed: return static_cast<double>(item.i);
        case Item::Nil: return std::numeric_limits<double>::quiet_NaN();  // a NaN that went through JSON
        default: ok = false; return 0;
    }
}

// Copies the item's bytes into a vector that the caller owns and can index as unsigned numbers.
std::vector<std::uint8_t> bin_bytes(const MsgPackItem& item) {
    auto p = reinterpret_cast<const std::uint8_t*>(item.bytes.data());
    return {p, p + item.bytes.size()};
}

// Reads the floats of a tensor from an array of numbers or from a bin, where each byte is one
// number: the bytes 01 02 give 1.0 and 2.0.
WireResult<std::vector<double>> read_values(MsgPackReader& r) {
    WIRE_TRY(auto head, r.next());
    std::vector<double> out;
    if (head.kind == Item::Bin) {
        // The loop variable is unsigned so that the byte C8 gives 200.0; as a signed char it would
        // give -56.0.
        for (unsigned char b : head.bytes) out.push_back(b);
        return out;
    }
    if (head.kind != Item::Array) return std::unexpected(wire::invalid_type(head.describe(), wire::expect::a_sequence));
    Level level{r};
    // Sized at once, as many as the bytes left could hold: a list grown
    // element by element holds up to twice its floats while it grows.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(head.count, r.remaining())));
    for (std::uint64_t i = 0; i < head.count; ++i) {
        double f = 0;
        // The quick path for elements that next_f64 can take by itself. The loop relies on a false
        // result leaving the reader in front of the element, because next() then reads that same
        // element to handle the other number kinds, nil and errors.
        if (r.next_f64(f)) {
            out.push_back(f);
            continue;
        }
        WIRE_TRY(auto item, r.next());
        bool ok = false;
        double d = number_or_nan(item, ok);
        if (!ok) return std::unexpected(wire::invalid_type(item.describe(), "f64"));
        out.push_back(d);
    }
    return out;
}

// An array of unsigned integers up to `width`'s largest value (or a bin).
WireResult<std::vector<std::uint64_t>> read_unsigned_array(MsgPackReader& r, wire::IntWidth width) {
    WIRE_TRY(auto head, r.next());
    std::vector<std::uint64_t> out;
    if (head.kind == Item::Bin) {
        for (unsigned char b : head.bytes) out.push_back(b);
        return out;
    }
    if (head.kind != Item::Array) return std::unexpected(wire::invalid_type(head.describe(), wire::expect::a_sequence));
    Level level{r};
    // The header's count is only a claim, while each element takes at least one byte, so the bytes
    // left cap the reservation. A header that claims a million elements with 10 bytes left
    // reserves 10 slots.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(head.count, r.remaining())));
    const auto name = wire::int_width_name(width);
    for (std::uint64_t i = 0; i < head.count; ++i) {
        WIRE_TRY(auto item, r.next());
        // With a width of U8, 255 is kept and 256 fails as an invalid value. An item of kind
        // Signed is refused whatever its number, and anything that is not an integer fails as an
        // invalid type. The first bad element ends the read.
        if (item.kind == Item::Unsigned && item.u <= wire::int_width_max(width)) {
            out.push_back(item.u);
        } else if (item.kind == Item::Unsigned) {
            return std::unexpected(wire::invalid_value(wire::found::integer(item.u), name));
        } else if (item.kind == Item::Signed) {
            return std::unexpected(wire::invalid_value(wire::found::integer(item.i), name));
        } else {
            return std::unexpected(wire::invalid_type(item.describe(), name));
        }
    }
    return out;
}

// Which tensor field a map key names (0 values, 1 shape), or nullopt to skip.
WireResult<std::optional<int>> tensor_field(const MsgPackItem& key) {
    if (key.kind == Item::Str || key.kind == Item::Bin) {
        if (key.bytes == "values") return 0;
        if (key.bytes == "shape") return 1;
        return std::nullopt;
    }
    // An integer key is the field's position and may have any unsigned form, unlike a tag's index.
    // Keys of 2 and above are skipped just as unknown names are.
    if (key.kind == Item::Unsigned) {
        if (key.u < 2) return static_cast<int>(key.u);
        return std::nullopt;
    }
    if (key.kind == Item::Signed) return std::nullopt;
    return std::unexpected(wire::invalid_type(key.describe(), wire::expect::field_identifier));
}

// Accepts a map with both fields in either order, or an array of exactly two elements, values
// first and then shape. Map keys may be names or positions, even mixed in one map.
WireResult<Value> read_tensor(MsgPackReader& r) {
    WIRE_TRY(auto head, r.next());
    Tensor t;
    if (head.kind == Item::Map) {
        Level level{r};
        bool seen[2] = {false, false};
        for (std::uint64_t i = 0; i < head.count; ++i) {
            WIRE_TRY(auto key, r.next());
            // Closes the level that a container key opened before tensor_field refuses the key, so
            // that the Level above still matches the tensor's map.
            if (key.kind == Item::Array || key.kind == Item::Map) r.leave();
            WIRE_TRY(auto field, tensor_field(key));
            if (!field) {
                // The value of an unknown key has to be consumed, or the next turn of the loop
                // would take it for a key.
                WIRE_CHECK(r.skip());
                continue;
            }
            // Tested before the value is read, so a repeat cannot overwrite the first one. Names
            // and positions share the flags: "values" followed by the key 0 is a duplicate.
            if (seen[*field]) return std::unexpected(wire::duplicate_field(*field == 0 ? "values" : "shape"));
            seen[*field] = true;
            if (*field == 0) {
                WIRE_TRY(t.values, read_values(r));
            } else {
                WIRE_TRY(t.shape, read_unsigned_array(r, wire::IntWidth::Usize));
            }
        }
        if (!seen[0]) return std::unexpected(wire::missing_field("values"));
        if (!seen[1]) return std::unexpected(wire::missing_field("shape"));
        return Value(std::move(t));
    }
    if (head.kind != Item::Array) {
        return std::unexpected(wire::invalid_type(head.describe(), value_form::kTensorExpectation));
    }
    Level level{r};
    // Elements are read before the count is judged, so a bad element is reported ahead of a wrong
    // length. An array holding just one string fails with the type error from read_values, not
    // with invalid_length.
    if (head.count >= 1) {
        WIRE_TRY(t.values, read_values(r));
    }
    if (head.count >= 2) {
        WIRE_TRY(t.shape, read_unsigned_array(r, wire::IntWidth::Usize));
    }
    if (head.count < 2) {
        return std::unexpected(wire::invalid_length(head.count, wire::with_elements(value_form::kTensorExpectation, 2)));
    }
    if (head.count > 2) return std::unexpected(wire::invalid_length(head.count, wire::elements_in_sequence(2)));
    return Value(std::move(t));
}

// Decodes content whose kind is already known, with the reader standing right before it. Json
// alone is built through a tree; the other kinds are read item by item.
WireResult<Value> read_content(MsgPackReader& r, Value::Kind kind) {
    switch (kind) {
        case Value::Kind::Tensor: return read_tensor(r);
        case Value::Kind::Json: {
            WIRE_TRY(auto tree, r.read_content());
            WIRE_TRY(auto doc, wire::read_json(tree));
            return Value(std::move(doc));
        }
        case Value::Kind::Bytes: {
            // Each element has passed the U8 limit by the time it is copied, so narrowing from 64
            // bits to a byte loses nothing. The wide list takes eight bytes for each byte of
            // content while it lives.
            WIRE_TRY(auto wide, read_unsigned_array(r, wire::IntWidth::U8));
            return Value(Bytes(wide.begin(), wide.end()));
        }
        case Value::Kind::Empty: {
            // Content may be present for an Empty value, but it must be nil.
            WIRE_TRY(auto item, r.next());
            if (item.kind != Item::Nil) {
                return std::unexpected(wire::invalid_type(item.describe(), value_form::kEmptyExpectation));
            }
            return Value::empty();
        }
    }
    // Each case above returns, so this line serves only a kind that none of them names.
    return Value::empty();
}

// Tells which key next_relevant_key stopped at. The reader then stands right before that key's
// value, which the caller must consume before searching again.
enum class Member : std::uint8_t { Tag, Content };

// The next "type" or "data" key of a map with `left` entries to go, skipping
// other str or bin keys with their values.
WireResult<std::optional<Member>> next_relevant_key(MsgPackReader& r, std::uint64_t& left) {
    while (left > 0) {
        // `left` belongs to the caller and drops by one for each key, skipped or not. Later calls
        // thus go on where this one stopped and do not read past the map's entries.
        --left;
        WIRE_TRY(auto key, r.next());
        // Integer keys are an error here, though tensor_field accepts them inside a tensor.
        if (key.kind != Item::Str && key.kind != Item::Bin) {
            return std::unexpected(wire::invalid_type(key.describe(), R"("type", "data", or other ignored fields)"));
        }
        if (key.bytes == value_form::kTag) return Member::Tag;
        if (key.bytes == value_form::kContent) return Member::Content;
        WIRE_CHECK(r.skip());
    }
    return std::nullopt;
}

// Makes up to three searches that share `left`: for the first member, for the second, and then to
// the end of the map. Whatever the third search finds must be a repeat, since both members have
// been seen by then.
WireResult<Value> read_map_form(MsgPackReader& r, std::uint64_t count) {
    std::uint64_t left = count;
    Value out;
    WIRE_TRY(auto first, next_relevant_key(r, left));
    if (!first) return std::unexpected(wire::missing_field(value_form::kTag));
    if (*first == Member::Tag) {
        WIRE_TRY(auto kind, read_tag(r));
        WIRE_TRY(auto second, next_relevant_key(r, left));
        if (!second) {
            // The search has used up the map at this point, so a lone tag is a whole value for
            // Empty and an error for the other kinds.
            if (kind == Value::Kind::Empty) return Value::empty();
            return std::unexpected(wire::missing_field(value_form::kContent));
        }
        if (*second == Member::Tag) return std::unexpected(wire::duplicate_field(value_form::kTag));
        WIRE_TRY(out, read_content(r, kind));
    } else {
        // The kind is not known yet, so the content is kept in `held` until read_tag has run.
        WIRE_TRY(auto held, r.read_content());
        WIRE_TRY(auto second, next_relevant_key(r, left));
        if (!second) return std::unexpected(wire::missing_field(value_form::kTag));
        if (*second == Member::Content) return std::unexpected(wire::duplicate_field(value_form::kContent));
        WIRE_TRY(auto kind, read_tag(r));
        WIRE_TRY(out, value_form::content_from_tree(kind, held));
    }
    WIRE_TRY(auto extra, next_relevant_key(r, left));
    if (extra) return std::unexpected(wire::duplicate_field(*extra == Member::Tag ? value_form::kTag : value_form::kContent));
    return out;
}

// [tag, content] from `count` elements; `next_tag` yields the tag item.
template <typename NextItem, typename ReadContent>
WireResult<Value> seq_form(std::uint64_t count, NextItem&& next_tag, ReadContent&& read) {
    // Must come before next_tag is called: for an empty bin, next_byte would otherwise index past
    // the end of its bytes.
    if (count == 0) return std::unexpected(wire::invalid_length(0, value_form::kExpectation));
    WIRE_TRY(auto tag, next_tag());
    WIRE_TRY(auto kind, kind_from_item(tag));
    if (count == 1) {
        if (kind == Value::Kind::Empty) return Value::empty();
        return std::unexpected(wire::invalid_length(1, value_form::kExpectation));
    }
    WIRE_TRY(auto v, read(kind));
    // Judged after the content is read, so an error in the content wins over the wrong length.
    // Elements after the second are not read.
    if (count > 2) return std::unexpected(wire::invalid_length(count, wire::elements_in_sequence(2)));
    return v;
}

}  // namespace

// The first item picks the form: a map is searched by key, while an array or a bin is read by
// position through seq_form.
WireResult<Value> read_value_msgpack(MsgPackReader& r) {
    WIRE_TRY(auto head, r.next());
    if (head.kind == Item::Map) {
        Level level{r};
        return read_map_form(r, head.count);
    }
    if (head.kind == Item::Array) {
        Level level{r};
        return seq_form(
            head.count, [&] { return r.next(); }, [&](Value::Kind kind) { return read_content(r, kind); });
    }
    if (head.kind == Item::Bin) {
        // Straight from the bytes a bin stands for the array of its bytes: the
        // tag is an index and the content an integer, which only Json takes.
        auto bytes = bin_bytes(head);
        // Both lambdas share this index: the tag takes bytes[0] and the content bytes[1]. That
        // holds because seq_form asks for the tag first, and asks for content only when the count
        // is at least 2.
        std::size_t i = 0;
        auto next_byte = [&]() -> WireResult<MsgPackItem> {
            MsgPackItem item;
            item.kind = Item::Unsigned;
            // This form is what lets kind_from_item accept the byte as an index.
            item.form = wire::IntForm::U8;
            item.u = bytes[i++];
            return item;
        };
        return seq_form(bytes.size(), next_byte, [&](Value::Kind kind) -> WireResult<Value> {
            auto content = wire::Content::unsigned_int(bytes[i++], wire::Origin::MsgPack, wire::IntForm::U8);
            return value_form::content_from_tree(kind, content);
        });
    }
    return std::unexpected(wire::invalid_type(head.describe(), value_form::kExpectation));
}

WireResult<Value> value_from_msgpack(std::span<const std::uint8_t> bytes) {
    MsgPackReader r(bytes);
    return read_value_msgpack(r);
}

}  // namespace vorn
