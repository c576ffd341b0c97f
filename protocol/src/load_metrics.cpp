#include "vorn/protocol/load_metrics.hpp"

#include <cmath>
#include <limits>

#include "vorn/protocol/wire_support.hpp"

namespace vorn {

namespace {

// A 32-bit figure that was not finite is written as null; reading null back
// gives NaN, so that every snapshot a worker writes can be read again.
struct F32OrNullCodec : wire::Codec<float> {
    static wire::WireStatus read(const wire::Content& c, float& v) {
        if (c.is_null()) {
            v = std::numeric_limits<float>::quiet_NaN();
            return {};
        }
        WIRE_TRY(v, wire::read_f32(c));
        return {};
    }
    static wire::WireStatus read_text(wire::JsonReader& r, float& v) {
        WIRE_TRY(bool was_null, r.read_null_if_present());
        if (was_null) {
            v = std::numeric_limits<float>::quiet_NaN();
            return {};
        }
        WIRE_TRY(v, r.read_f32());
        return {};
    }
};

wire::Json widened(float f) { return std::isfinite(f) ? wire::Json(static_cast<double>(f)) : wire::Json(nullptr); }

}  // namespace

const wire::Record<LoadMetrics>& load_metrics_record() {
    using L = LoadMetrics;
    static const wire::Record<L> r("LoadMetrics", {
        wire::field<F32OrNullCodec>("cpu_usage", &L::cpu_usage),
        wire::field<F32OrNullCodec>("memory_usage", &L::memory_usage),
        wire::field<wire::ListCodec<float, F32OrNullCodec>>("gpu_usage", &L::gpu_usage),
        wire::field<wire::UsizeCodec>("active_plans", &L::active_plans),
        wire::field<wire::UsizeCodec>("queue_depth", &L::queue_depth),
        wire::field("timestamp", &L::timestamp),
    });
    return r;
}

wire::Json LoadMetrics::to_json_document() const {
    wire::Json doc = protocol::document_from_text(load_metrics_record().to_json(*this));
    if (!doc.is_object()) return doc;
    // The text holds the 32-bit figures at 32-bit precision (0.1); the
    // document holds the 64-bit number of the same value (0.10000000149011612).
    wire::JsonObject& o = doc.as_object();
    o.set("cpu_usage", widened(cpu_usage));
    o.set("memory_usage", widened(memory_usage));
    wire::JsonArray g;
    g.reserve(gpu_usage.size());
    for (float f : gpu_usage) g.push_back(widened(f));
    o.set("gpu_usage", std::move(g));
    return doc;
}

}  // namespace vorn
