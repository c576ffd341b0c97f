// The MessagePack form of a Value. Compact (what every writer uses): the array
// of the tag and the content, ["Tensor", [values, shape]], ["Json", doc],
// ["Bytes", [b...]], ["Empty"]. Keyed (an encoder setting): a map with "type"
// and "data", the tensor content a map with "values" and "shape". Floats are
// always float 64 (NaN keeps its bits), bytes an array of integers, never a bin.
//
// Readers take both layouts. Straight from the bytes (a whole uploaded or
// downloaded value) a bin also stands for an array of its bytes and a tag may
// be an index; from buffered content (a value inside a stream message) the
// rules of value_from_content apply, where a bin is no array.
//
// wire::Codec<Value> (below) lets records hold a value: the JSON text form,
// the MessagePack form, both readers and the debug rendering.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vorn/core/value.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/wire/codec.hpp"
#include "vorn/wire/errors.hpp"
#include "vorn/wire/msgpack_reader.hpp"
#include "vorn/wire/msgpack_writer.hpp"

namespace vorn {

// Appends one value in the writer's layout.
void write_value_msgpack(wire::MsgPackWriter& w, const Value& v);
std::vector<std::uint8_t> value_to_msgpack(const Value& v, wire::MsgPackLayout layout = wire::MsgPackLayout::Compact);

// Reads one value at the reader's position, straight from the bytes.
wire::WireResult<Value> read_value_msgpack(wire::MsgPackReader& r);
// Reads one value from the start of the bytes; bytes after it are not examined.
wire::WireResult<Value> value_from_msgpack(std::span<const std::uint8_t> bytes);

}  // namespace vorn

namespace vorn::wire {

template <>
struct Codec<Value> {
    static void write_json(std::string& out, const Value& v) { write_value_json(out, v); }
    static void write_msgpack(MsgPackWriter& w, const Value& v) { write_value_msgpack(w, v); }
    static WireStatus read(const Content& c, Value& v) {
        WIRE_TRY(v, value_from_content(c));
        return {};
    }
    static WireStatus read_text(JsonReader& r, Value& v) {
        WIRE_TRY(v, read_value_json(r));
        return {};
    }
    static void write_debug(std::string& out, const Value& v) { write_value_debug(out, v); }
};

}  // namespace vorn::wire
