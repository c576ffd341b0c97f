/*
 * Writes a Value as MessagePack in one of two layouts, picked by the writer's keyed(): a map with
 * named members, or an array with the tag first and the content second. A tensor follows the same
 * choice for its values and shape. Headers give their count up front, so each one must match the
 * number of items written after it.
 */
#include "vorn/core/value_msgpack.hpp"

namespace vorn {

void write_value_msgpack(wire::MsgPackWriter& w, const Value& v) {
    const bool keyed = w.keyed();
    const bool has_content = !v.is_empty();
    if (keyed) {
        w.map_header(has_content ? 2 : 1);
        w.str(value_form::kTag);
    } else {
        w.array_header(has_content ? 2 : 1);
    }
    w.str(value_kind_name(v.kind()));
    // Matches the header count of 1 written above for an Empty value.
    if (!has_content) return;
    if (keyed) w.str(value_form::kContent);
    switch (v.kind()) {
        case Value::Kind::Tensor: {
            const auto& t = v.as_tensor();
            if (keyed) {
                w.map_header(2);
                w.str("values");
            } else {
                w.array_header(2);
            }
            w.array_header(t.values.size());
            w.f64_list(t.values);
            if (keyed) w.str("shape");
            w.array_header(t.shape.size());
            for (std::uint64_t n : t.shape) w.uint(n);
            break;
        }
        case Value::Kind::Json: w.json(v.as_json()); break;
        case Value::Kind::Bytes: {
            const auto& b = v.as_bytes();
            w.array_header(b.size());
            // Bytes go out as an array of integers, not as a bin; read_unsigned_array takes both.
            for (std::uint8_t byte : b) w.uint(byte);
            break;
        }
        case Value::Kind::Empty: break;
    }
}

std::vector<std::uint8_t> value_to_msgpack(const Value& v, wire::MsgPackLayout layout) {
    wire::MsgPackWriter w(layout);
    write_value_msgpack(w, v);
    return w.take();
}

}  // namespace vorn
