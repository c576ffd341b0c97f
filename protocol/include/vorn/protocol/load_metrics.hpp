// LoadMetrics: a snapshot of a worker's load at one instant. JSON only. The
// figures are 32-bit floats: in a message's text at 32-bit precision (0.1),
// in the document form widened to 64 bits (0.10000000149011612); NaN and the
// infinities as null in both.
#pragma once

#include <cstdint>
#include <vector>

#include "vorn/wire/json.hpp"
#include "vorn/wire/record.hpp"
#include "vorn/wire/timestamp.hpp"

namespace vorn {

struct LoadMetrics {
    float cpu_usage = 0.0F;
    float memory_usage = 0.0F;
    std::vector<float> gpu_usage;
    std::uint64_t active_plans = 0;  // sizes on the wire ("usize")
    std::uint64_t queue_depth = 0;
    wire::Timestamp timestamp;

    wire::Json to_json_document() const;
    friend bool operator==(const LoadMetrics&, const LoadMetrics&) = default;
};

const wire::Record<LoadMetrics>& load_metrics_record();

}  // namespace vorn

template <>
struct vorn::wire::Codec<vorn::LoadMetrics> : vorn::wire::RecordCodec<vorn::LoadMetrics, vorn::load_metrics_record> {};
