// The stored form of a value, shared by both stores: its compact JSON text
// (no whitespace, no final newline), read back as exactly one JSON document
// of a value with nothing but whitespace after it.
#pragma once

#include <string>
#include <string_view>

#include "vorn/core/error.hpp"
#include "vorn/core/value.hpp"

namespace vorn::store {

// The error (VornError::Other) is the JSON writer's text.
Result<std::string> encode_stored_value(const Value& value);
// The error (VornError::Other) is the JSON reader's text.
Result<Value> decode_stored_value(std::string_view text);

// The value as decoding its stored text gives it back, without the text: the
// text has no spelling for a non-finite float, so one is written as null,
// which a tensor reads back as NaN and a JSON document keeps as null.
Value as_read_back(Value value);

}  // namespace vorn::store
