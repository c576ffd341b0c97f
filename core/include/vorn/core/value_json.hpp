// The JSON form of a Value: {"type":"Tensor","data":{"values":[...],"shape":[...]}},
// {"type":"Json","data":...}, {"type":"Bytes","data":[...]}, {"type":"Empty"}.
// The text form writes "type" first; the document form is the same object in
// the document model (members sorted, so "data" before "type").
#pragma once

#include <string>

#include "vorn/core/value.hpp"
#include "vorn/wire/json.hpp"

namespace vorn {

void write_value_json(std::string& out, const Value& v);
std::string value_to_json_text(const Value& v);
wire::Json value_to_json_document(const Value& v);

}  // namespace vorn
