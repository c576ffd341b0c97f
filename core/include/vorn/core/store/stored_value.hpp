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

}  // namespace vorn::store
