/*
 * Turns values into JSON text for storage and back, and gives the form a value takes where that
 * text cannot hold its non-finite numbers.
 */
#include "vorn/store/stored_value.hpp"

#include <cmath>
#include <limits>

#include "vorn/core/value_json.hpp"

namespace vorn::store {

Result<std::string> encode_stored_value(const Value& value) { return value_to_json_text(value); }

namespace {

// Changes the document in place, at every depth of arrays and objects.
void null_non_finite(wire::Json& doc) {
    if (doc.is_float() && !std::isfinite(doc.as_float())) {
        doc = wire::Json(nullptr);
    } else if (doc.is_array()) {
        for (wire::Json& item : doc.as_array()) null_non_finite(item);
    } else if (doc.is_object()) {
        for (auto& [key, item] : doc.as_object()) null_non_finite(item);
    }
}

}  // namespace

Value as_read_back(Value value) {
    if (value.is_tensor()) {
        // Infinities lose their sign here: both become NaN.
        for (double& x : value.as_tensor().values)
            if (!std::isfinite(x)) x = std::numeric_limits<double>::quiet_NaN();
    } else if (value.is_json()) {
        null_non_finite(value.as_json());
    }
    return value;
}

Result<Value> decode_stored_value(std::string_view text) {
    auto value = value_from_json_text(text);
    // Keeps only the message; the parser's kind of error becomes "other".
    if (!value) return std::unexpected(VornError::other(value.error().message()));
    return std::move(*value);
}

}  // namespace vorn::store
