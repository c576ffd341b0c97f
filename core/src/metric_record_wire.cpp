/*
 * Converts metric records and plan summaries to JSON text, JSON documents and debug text, and
 * reads them back from parsed content. One field table per type drives the text, debug and reading
 * paths, while the document builders list the keys by hand. A field added to a table therefore has
 * to be added to the matching builder too.
 */
#include "vorn/core/metric_record_wire.hpp"

#include <cmath>

namespace vorn {

// Built once, on the first call, and shared from then on. Each entry ties a key to a member, with
// a codec named where the member type's default is not used.
const wire::Record<MetricRecord>& metric_record_fields() {
    static const wire::Record<MetricRecord> r("MetricRecord", {
                                                                  wire::field("name", &MetricRecord::name),
                                                                  wire::field<wire::F64OrNullCodec>("value", &MetricRecord::value),
                                                                  wire::field<wire::UsizeCodec>("step", &MetricRecord::step),
                                                                  wire::field("timestamp", &MetricRecord::timestamp),
                                                              });
    return r;
}

const wire::Record<PlanSummary>& plan_summary_fields() {
    static const wire::Record<PlanSummary> r("PlanSummary", {
                                                                wire::field<wire::UsizeCodec>("total_nodes", &PlanSummary::total_nodes),
                                                                wire::field<wire::UsizeCodec>("cached_nodes", &PlanSummary::cached_nodes),
                                                                wire::field<wire::UsizeCodec>("parallel_branches", &PlanSummary::parallel_branches),
                                                            });
    return r;
}

void write_metric_record_json(std::string& out, const MetricRecord& m) { metric_record_fields().write_json(out, m); }

// A NaN or infinite value becomes null, since JSON has no number for it, and the timestamp goes in
// as formatted text. The keys repeat those of metric_record_fields and must change together with
// them.
wire::Json metric_record_to_json_document(const MetricRecord& m) {
    return wire::JsonObject{
        {"name", wire::Json(m.name)},
        {"value", std::isfinite(m.value) ? wire::Json(m.value) : wire::Json()},
        {"step", wire::Json(m.step)},
        {"timestamp", wire::Json(wire::format_timestamp(m.timestamp))},
    };
}

wire::WireResult<MetricRecord> metric_record_from_content(const wire::Content& c) {
    MetricRecord m;
    // On failure the error is returned and the partly filled record is dropped.
    WIRE_CHECK(metric_record_fields().read(c, m));
    return m;
}

void write_metric_records_json(std::string& out, std::span<const MetricRecord> list) {
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The comma goes before each element but the first, so an empty list gives [] and two
        // records give [a,b] with no trailing comma.
        if (i) out.push_back(',');
        write_metric_record_json(out, list[i]);
    }
    out.push_back(']');
}

wire::Json metric_records_to_json_document(std::span<const MetricRecord> list) {
    wire::JsonArray out;
    out.reserve(list.size());
    for (const auto& m : list) out.push_back(metric_record_to_json_document(m));
    return out;
}

// Hands the whole list to the vector codec instead of looping over metric_record_from_content; an
// error gives no list at all, not the records read so far.
wire::WireResult<std::vector<MetricRecord>> metric_records_from_content(const wire::Content& c) {
    std::vector<MetricRecord> out;
    WIRE_CHECK(wire::Codec<std::vector<MetricRecord>>::read(c, out));
    return out;
}

std::string metric_record_debug(const MetricRecord& m) { return metric_record_fields().debug(m); }

void write_plan_summary_json(std::string& out, const PlanSummary& s) { plan_summary_fields().write_json(out, s); }

// The three keys must stay the same as in plan_summary_fields, which the text form and the reader
// use.
wire::Json plan_summary_to_json_document(const PlanSummary& s) {
    return wire::JsonObject{
        {"total_nodes", wire::Json(s.total_nodes)},
        {"cached_nodes", wire::Json(s.cached_nodes)},
        {"parallel_branches", wire::Json(s.parallel_branches)},
    };
}

wire::WireResult<PlanSummary> plan_summary_from_content(const wire::Content& c) {
    PlanSummary s;
    WIRE_CHECK(plan_summary_fields().read(c, s));
    return s;
}

std::string plan_summary_debug(const PlanSummary& s) { return plan_summary_fields().debug(s); }

}  // namespace vorn
