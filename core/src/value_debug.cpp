/*
 * Appends a debug rendering of a value to the caller's string, leaving what is already there. The
 * kind picks the layout, and numbers and Json go through the wire writers into the same buffer, so
 * no intermediate string is built here. Unlike Value::fmt, it lists every tensor value and byte,
 * so the output grows with the data.
 */
#include <string>

#include "vorn/core/value_json.hpp"
#include "vorn/wire/codec.hpp"
#include "vorn/wire/json_writer.hpp"

namespace vorn {

void write_value_debug(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Tensor: {
            const auto& t = v.as_tensor();
            out.append("Tensor { values: [");
            for (std::size_t i = 0; i < t.values.size(); ++i) {
                if (i) out.append(", ");
                wire::write_debug_f64(out, t.values[i]);
            }
            out.append("], shape: [");
            for (std::size_t i = 0; i < t.shape.size(); ++i) {
                if (i) out.append(", ");
                wire::write_u64(out, t.shape[i]);
            }
            out.append("] }");
            return;
        }
        case Value::Kind::Json:
            out.append("Json(");
            wire::write_debug_json(out, v.as_json());
            out.push_back(')');
            return;
        case Value::Kind::Bytes: {
            out.append("Bytes([");
            const auto& b = v.as_bytes();
            for (std::size_t i = 0; i < b.size(); ++i) {
                // Bytes appear as numbers: 1 and 255 give Bytes([1, 255]).
                if (i) out.append(", ");
                wire::write_u64(out, b[i]);
            }
            out.append("])");
            return;
        }
        case Value::Kind::Empty: out.append("Empty"); return;
    }
}

}  // namespace vorn
