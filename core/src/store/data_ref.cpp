#include "vorn/core/store/data_ref.hpp"

#include <cmath>

#include "vorn/wire/debug_text.hpp"
#include "vorn/wire/json_writer.hpp"

namespace vorn {

namespace {

constexpr std::string_view kWireNames[] = {"json_lines", "csv", "arrow", "protobuf"};
constexpr std::string_view kDebugNames[] = {"JsonLines", "Csv", "Arrow", "Protobuf"};
constexpr std::string_view kTags[] = {"Local", "S3", "Cached", "Stream", "Inline", "Zarr"};

void debug_f64(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
    } else if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
    } else {
        out += wire::format_f64(d);
    }
}

// The structural rendering of a value, shown only inside an Inline reference.
std::string value_debug(const Value& value) {
    std::string out;
    switch (value.kind()) {
        case Value::Kind::Tensor: {
            const Tensor& t = value.as_tensor();
            out += "Tensor { values: [";
            for (std::size_t i = 0; i < t.values.size(); ++i) {
                if (i) out += ", ";
                debug_f64(out, t.values[i]);
            }
            out += "], shape: [";
            for (std::size_t i = 0; i < t.shape.size(); ++i) {
                if (i) out += ", ";
                out += std::to_string(t.shape[i]);
            }
            out += "] }";
            break;
        }
        case Value::Kind::Json:
            out += "Json(" + wire::to_text(value.as_json()) + ")";
            break;
        case Value::Kind::Bytes: {
            const Bytes& b = value.as_bytes();
            out += "Bytes([";
            for (std::size_t i = 0; i < b.size(); ++i) {
                if (i) out += ", ";
                out += std::to_string(b[i]);
            }
            out += "])";
            break;
        }
        case Value::Kind::Empty:
            out += "Empty";
            break;
    }
    return out;
}

std::string debug_region(const std::optional<std::string>& region) {
    return region ? "Some(" + wire::debug_string(*region) + ")" : std::string("None");
}

}  // namespace

std::string_view stream_format_wire_name(StreamFormat f) { return kWireNames[static_cast<std::size_t>(f)]; }

std::string_view stream_format_debug_name(StreamFormat f) { return kDebugNames[static_cast<std::size_t>(f)]; }

std::optional<StreamFormat> stream_format_from_wire_name(std::string_view name) {
    for (std::size_t i = 0; i < kStreamFormatCount; ++i) {
        if (kWireNames[i] == name) return static_cast<StreamFormat>(i);
    }
    return std::nullopt;
}

std::string_view data_ref_tag(DataRef::Kind kind) { return kTags[static_cast<std::size_t>(kind)]; }

std::string DataRef::debug() const {
    using wire::debug_string;
    struct Visitor {
        std::string operator()(const Local& x) const { return "Local { path: " + debug_string(x.path) + " }"; }
        std::string operator()(const S3& x) const {
            return "S3 { bucket: " + debug_string(x.bucket) + ", key: " + debug_string(x.key) +
                   ", region: " + debug_region(x.region) + " }";
        }
        std::string operator()(const Cached& x) const { return "Cached { cache_key: " + x.cache_key.debug() + " }"; }
        std::string operator()(const Stream& x) const {
            return "Stream { endpoint: " + debug_string(x.endpoint) +
                   ", format: " + std::string(stream_format_debug_name(x.format)) + " }";
        }
        std::string operator()(const Inline& x) const { return "Inline { value: " + value_debug(x.value) + " }"; }
        std::string operator()(const Zarr& x) const {
            return "Zarr { bucket: " + debug_string(x.bucket) + ", array_path: " + debug_string(x.array_path) +
                   ", region: " + debug_region(x.region) + " }";
        }
    };
    return std::visit(Visitor{}, v);
}

}  // namespace vorn
