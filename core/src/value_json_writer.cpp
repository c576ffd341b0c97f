/*
 * Turns a Value into JSON in two ways: as text appended straight to a string, and as a wire::Json
 * tree. Both give an object with the kind's name under "type" and the content under "data", and
 * leave "data" out for an Empty value. The two paths build that shape separately, so a change to
 * one needs the same change in the other.
 */
#include "vorn/core/value_json.hpp"

#include <cmath>

#include "vorn/wire/json_writer.hpp"

namespace vorn {

void write_value_json(std::string& out, const Value& v) {
    // Text supplied by the value stands for the whole object, so nothing may be appended before
    // this check.
    if (const std::string* text = v.json_text()) {
        out.append(*text);
        return;
    }
    out.append("{\"type\":\"");
    out.append(value_kind_name(v.kind()));
    // The brace stays open so that a case can add its "data" member; the last push_back closes the
    // object for every kind.
    out.push_back('"');
    switch (v.kind()) {
        case Value::Kind::Tensor: {
            const auto& t = v.as_tensor();
            out.append(",\"data\":{\"values\":[");
            wire::write_f64_list(out, t.values);
            out.append("],\"shape\":[");
            for (std::size_t i = 0; i < t.shape.size(); ++i) {
                if (i) out.push_back(',');
                wire::write_u64(out, t.shape[i]);
            }
            out.append("]}");
            break;
        }
        case Value::Kind::Json:
            out.append(",\"data\":");
            wire::write_json(out, v.as_json());
            break;
        case Value::Kind::Bytes: {
            out.append(",\"data\":[");
            const auto& b = v.as_bytes();
            for (std::size_t i = 0; i < b.size(); ++i) {
                if (i) out.push_back(',');
                wire::write_u64(out, b[i]);
            }
            out.push_back(']');
            break;
        }
        case Value::Kind::Empty: break;
    }
    out.push_back('}');
}

std::string value_to_json_text(const Value& v) {
    std::string s;
    write_value_json(s, v);
    return s;
}

wire::Json value_to_json_document(const Value& v) {
    wire::JsonObject obj;
    obj.set("type", wire::Json(value_kind_name(v.kind())));
    switch (v.kind()) {
        case Value::Kind::Tensor: {
            const auto& t = v.as_tensor();
            wire::JsonArray values;
            values.reserve(t.values.size());
            // JSON has no NaN or infinity, so a number that is not finite goes in as a
            // default-built Json and the list keeps its length.
            for (double d : t.values) values.push_back(std::isfinite(d) ? wire::Json(d) : wire::Json());
            // Both moves below rely on these being local copies; the Value itself is left
            // unchanged.
            wire::JsonArray shape(t.shape.begin(), t.shape.end());
            obj.set("data", wire::JsonObject{{"values", std::move(values)}, {"shape", std::move(shape)}});
            break;
        }
        case Value::Kind::Json: obj.set("data", v.as_json()); break;
        case Value::Kind::Bytes: {
            const auto& b = v.as_bytes();
            obj.set("data", wire::JsonArray(b.begin(), b.end()));
            break;
        }
        case Value::Kind::Empty: break;
    }
    return obj;
}

}  // namespace vorn
