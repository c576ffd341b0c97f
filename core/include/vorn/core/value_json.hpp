// The JSON form of a Value: {"type":"Tensor","data":{"values":[...],"shape":[...]}},
// {"type":"Json","data":...}, {"type":"Bytes","data":[...]}, {"type":"Empty"}.
// The text form writes "type" first; the document form is the same object in
// the document model (members sorted, so "data" before "type").
//
// Two readers: one straight from JSON text (errors carry the line and column;
// the content of a value whose tag comes first is decoded without being held),
// and one from buffered content, for values nested in records that are parsed
// whole first. The buffered reader serves content parsed from MessagePack too
// (the MessagePack rules differ in a few places; see value_msgpack.hpp).
//
// A tensor value that was NaN or infinite is written as null, so every reader
// takes null among the tensor values as NaN: otherwise such a value could
// never be read back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vorn/core/value.hpp"
#include "vorn/wire/content.hpp"
#include "vorn/wire/errors.hpp"
#include "vorn/wire/json.hpp"
#include "vorn/wire/json_reader.hpp"

namespace vorn {

void write_value_json(std::string& out, const Value& v);
std::string value_to_json_text(const Value& v);
wire::Json value_to_json_document(const Value& v);

// The debug rendering inside the debug texts of records that hold a value:
// Tensor { values: [1.0, 2.5], shape: [2] }, Json(Number(1)), Bytes([0, 255]), Empty.
void write_value_debug(std::string& out, const Value& v);

// Reads one value at the reader's position (a value field of a record that is
// read from text).
wire::WireResult<Value> read_value_json(wire::JsonReader& r);
// Reads a whole text that holds one value and nothing after it but whitespace.
wire::WireResult<Value> value_from_json_text(std::string_view text);
// Reads one value from buffered content (from JSON text or from MessagePack).
wire::WireResult<Value> value_from_content(const wire::Content& c);

// Pieces the MessagePack reader shares with the JSON readers.
namespace value_form {
inline constexpr std::string_view kExpectation = "adjacently tagged enum Value";
inline constexpr std::string_view kTensorExpectation = "struct variant Value::Tensor";
inline constexpr std::string_view kEmptyExpectation = "unit variant Value::Empty";
inline constexpr std::string_view kTag = "type";
inline constexpr std::string_view kContent = "data";

// The variant named exactly `name`, or the variant-name error.
wire::WireResult<Value::Kind> kind_from_name(std::string_view name);
// The variant at `index`, or the value error "variant index 0 <= i < 4".
wire::WireResult<Value::Kind> kind_from_index(std::uint64_t index);
// Decodes the content of a value of `kind` from buffered content.
wire::WireResult<Value> content_from_tree(Value::Kind kind, const wire::Content& c);
}  // namespace value_form

}  // namespace vorn
