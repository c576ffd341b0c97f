// JSON forms of MetricRecord and PlanSummary, which events carry. Text:
// {"name":"loss","value":0.5,"step":0,"timestamp":"2024-01-02T12:00:00Z"} and
// {"total_nodes":3,"cached_nodes":1,"parallel_branches":0}, members in
// declaration order; the document form holds the same members (sorted by key
// when written out). Readers take parsed content, as an object or as an array
// of the fields. A metric value that is not finite is written as null and
// read back as NaN, so such a record survives the trip.
//
// wire::Codec<MetricRecord> and wire::Codec<PlanSummary> let records hold them.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "vorn/core/metric_record.hpp"
#include "vorn/wire/json.hpp"
#include "vorn/wire/record.hpp"

namespace vorn {

const wire::Record<MetricRecord>& metric_record_fields();
const wire::Record<PlanSummary>& plan_summary_fields();

void write_metric_record_json(std::string& out, const MetricRecord& m);
wire::Json metric_record_to_json_document(const MetricRecord& m);
wire::WireResult<MetricRecord> metric_record_from_content(const wire::Content& c);
// A list ("final_metrics"): an array of records.
void write_metric_records_json(std::string& out, std::span<const MetricRecord> list);
wire::Json metric_records_to_json_document(std::span<const MetricRecord> list);
wire::WireResult<std::vector<MetricRecord>> metric_records_from_content(const wire::Content& c);
// MetricRecord { name: "loss", value: 0.5, step: 0, timestamp: 2024-01-02T12:00:00Z }
std::string metric_record_debug(const MetricRecord& m);

void write_plan_summary_json(std::string& out, const PlanSummary& s);
wire::Json plan_summary_to_json_document(const PlanSummary& s);
wire::WireResult<PlanSummary> plan_summary_from_content(const wire::Content& c);
// PlanSummary { total_nodes: 3, cached_nodes: 0, parallel_branches: 1 }
std::string plan_summary_debug(const PlanSummary& s);

}  // namespace vorn

namespace vorn::wire {
template <>
struct Codec<MetricRecord> : RecordCodec<MetricRecord, metric_record_fields> {};
template <>
struct Codec<PlanSummary> : RecordCodec<PlanSummary, plan_summary_fields> {};
}  // namespace vorn::wire
