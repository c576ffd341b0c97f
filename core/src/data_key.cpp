#include "vorn/core/data_key.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "vorn/core/value_json.hpp"
#include "vorn/wire/json_writer.hpp"

namespace vorn {

namespace {

// Second part of the key of a value holding non-finite numbers. Its length is
// not 32, so the two-part key also differs from every key built of hashes.
constexpr std::string_view kNonFiniteMarker = "vorn.data_key.non_finite.v1";

bool json_has_non_finite(const wire::Json& j) {
    switch (j.kind()) {
        case wire::Json::Kind::Float: return !std::isfinite(j.as_float());
        case wire::Json::Kind::Array:
            return std::any_of(j.as_array().begin(), j.as_array().end(), json_has_non_finite);
        case wire::Json::Kind::Object:
            for (const auto& [k, m] : j.as_object())
                if (json_has_non_finite(m)) return true;
            return false;
        default: return false;
    }
}

// The compact text with NaN, Infinity and -Infinity spelled out where the
// standard text has null.
void write_spelled_f64(std::string& out, double d) {
    if (std::isnan(d)) out += "NaN";
    else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
    else wire::write_f64(out, d);
}

void write_spelled_json(std::string& out, const wire::Json& j) {
    switch (j.kind()) {
        case wire::Json::Kind::Float: write_spelled_f64(out, j.as_float()); return;
        case wire::Json::Kind::Array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : j.as_array()) {
                if (!first) out.push_back(',');
                first = false;
                write_spelled_json(out, e);
            }
            out.push_back(']');
            return;
        }
        case wire::Json::Kind::Object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, m] : j.as_object()) {
                if (!first) out.push_back(',');
                first = false;
                wire::write_string(out, k);
                out.push_back(':');
                write_spelled_json(out, m);
            }
            out.push_back('}');
            return;
        }
        default: wire::write_json(out, j); return;
    }
}

std::string spelled_text(const Value& v) {
    std::string out;
    if (v.is_tensor()) {
        const Tensor& t = v.as_tensor();
        out += "{\"type\":\"Tensor\",\"data\":{\"values\":[";
        for (std::size_t i = 0; i < t.values.size(); ++i) {
            if (i) out.push_back(',');
            write_spelled_f64(out, t.values[i]);
        }
        out += "],\"shape\":[";
        for (std::size_t i = 0; i < t.shape.size(); ++i) {
            if (i) out.push_back(',');
            wire::write_u64(out, t.shape[i]);
        }
        out += "]}}";
    } else {
        out += "{\"type\":\"Json\",\"data\":";
        write_spelled_json(out, v.as_json());
        out += "}";
    }
    return out;
}

// The compact text of a tensor, handed to `sink` in pieces of a bounded
// buffer: exactly the bytes write_value_json writes for it.
template <typename Sink>
void stream_tensor_text(const Tensor& t, Sink&& sink) {
    constexpr std::size_t kBuffer = 1 << 16;
    char buf[kBuffer];
    char* q = buf;
    auto flush = [&] {
        sink(std::string_view(buf, static_cast<std::size_t>(q - buf)));
        q = buf;
    };
    auto put = [&](std::string_view s) {
        if (static_cast<std::size_t>(buf + kBuffer - q) < s.size()) flush();
        std::memcpy(q, s.data(), s.size());
        q += s.size();
    };
    put(R"({"type":"Tensor","data":{"values":[)");
    for (std::size_t i = 0; i < t.values.size(); ++i) {
        // Room for a comma, the number and the formatter's scratch.
        if (static_cast<std::size_t>(buf + kBuffer - q) < wire::kF64Room + 1) flush();
        if (i) *q++ = ',';
        q = wire::write_f64_chars(q, t.values[i]);
    }
    put(R"(],"shape":[)");
    for (std::size_t i = 0; i < t.shape.size(); ++i) {
        std::string n;
        if (i) n.push_back(',');
        wire::write_u64(n, t.shape[i]);
        put(n);
    }
    put("]}}");
    flush();
}

// The hash of a tensor's text without the text: the key's length prefix comes
// first, so one pass measures the text and a second one hashes it. Writing
// the numbers twice costs less than holding the text of a large tensor.
CacheKey streamed_tensor_key(const Tensor& t) {
    std::uint64_t length = 0;
    stream_tensor_text(t, [&](std::string_view piece) { length += piece.size(); });
    CacheKeyStream key;
    key.begin_part(length);
    stream_tensor_text(t, [&](std::string_view piece) { key.feed(piece); });
    return key.finish();
}

}  // namespace

bool has_non_finite(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Tensor: {
            const auto& vals = v.as_tensor().values;
            return std::any_of(vals.begin(), vals.end(), [](double d) { return !std::isfinite(d); });
        }
        case Value::Kind::Json: return json_has_non_finite(v.as_json());
        default: return false;
    }
}

CacheKey data_key(const Value& v) {
    if (!has_non_finite(v)) {
        if (v.is_tensor()) return streamed_tensor_key(v.as_tensor());
        return CacheKey::hash_data(value_to_json_text(v));
    }
    std::string text = spelled_text(v);
    return CacheKey::from_parts({std::string_view(text), kNonFiniteMarker});
}

}  // namespace vorn
