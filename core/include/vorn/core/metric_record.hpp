// Two small records that events carry: one measurement of a trial, and the
// three counts of a compiled plan. A measurement's time is a wire::Timestamp,
// so that a leap second and any year read in are written back unchanged.
#pragma once

#include <cstdint>
#include <string>

#include "vorn/wire/timestamp.hpp"

namespace vorn {

struct MetricRecord {
    std::string name;
    double value = 0.0;
    std::uint64_t step = 0;
    wire::Timestamp timestamp{};  // may stand inside a leap second

    friend bool operator==(const MetricRecord&, const MetricRecord&) = default;
};

struct PlanSummary {
    std::uint64_t total_nodes = 0;
    std::uint64_t cached_nodes = 0;
    std::uint64_t parallel_branches = 0;

    friend bool operator==(const PlanSummary&, const PlanSummary&) = default;
};

}  // namespace vorn
