/*
 * Converts values to and from JSON text; a decoding failure keeps only its message, rewrapped as a
 * VornError through other.
 */
#include "vorn/core/store/stored_value.hpp"

#include "vorn/core/value_json.hpp"

namespace vorn::store {

Result<std::string> encode_stored_value(const Value& value) { return value_to_json_text(value); }

Result<Value> decode_stored_value(std::string_view text) {
    auto value = value_from_json_text(text);
    if (!value) return std::unexpected(VornError::other(value.error().message()));
    return std::move(*value);
}

}  // namespace vorn::store
