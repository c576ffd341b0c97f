// Two small records that events carry: one measurement of a trial, and the
// three counts of a compiled plan.
#pragma once

#include <cstdint>
#include <string>

#include "vorn/core/cache_store.hpp"

namespace vorn {

struct MetricRecord {
    std::string name;
    double value = 0.0;
    std::uint64_t step = 0;
    UtcTime timestamp{};

    friend bool operator==(const MetricRecord&, const MetricRecord&) = default;
};

struct PlanSummary {
    std::uint64_t total_nodes = 0;
    std::uint64_t cached_nodes = 0;
    std::uint64_t parallel_branches = 0;

    friend bool operator==(const PlanSummary&, const PlanSummary&) = default;
};

}  // namespace vorn
