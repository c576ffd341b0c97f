/*
 * Writes events as JSON, reads them back and prints their debug text, all driven by one table that
 * lists the fields of each event variant. The table is built on first use and shared by every
 * function here, so a field added to it reaches writing, reading and debug output together.
 * Reading runs through one path: text or a JSON document first becomes a content tree, and the
 * table then turns that tree into an event. The last part prints time spans for debug text,
 * choosing the unit by size.
 */
#include "vorn/runtime/event_json.hpp"

#include "vorn/core/cache_key_wire.hpp"
#include "vorn/core/filter_wire.hpp"
#include "vorn/core/metric_record_wire.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/json_writer.hpp"

namespace vorn {

namespace {

using U = Event::Variant;
using wire::field;
using wire::Record;
using wire::Union;
using wire::UsizeCodec;

// Wraps one event struct's field list as an alternative of the union. V has to be named at each
// call, because a braced list of fields gives the compiler nothing to deduce it from.
template <typename V>
wire::Alternative<U> variant(const char* name, std::vector<wire::Field<V>> fields) {
    return Union<U>::with_fields<V>(Record<V>(name, std::move(fields)));
}

// Builds the table of every event variant. The strings are the names used on the wire and the
// member pointers say where each value lives, so renaming a struct member is harmless to stored
// JSON while changing a string is not.
Union<U> build() {
    using E = Event;
    // The tag is a member beside the event's own fields, so no field may take the name held in
    // kEventTag. The alternatives stand in the same order as kEventNames in event.cpp; keep the
    // two in step, since a tag may also be read as a variant index. Counts and steps name
    // UsizeCodec explicitly, and a new field of that sort should do the same.
    return Union<U>::internal(
        "Event", std::string(kEventTag),
        {
            variant<E::RunStarted>("RunStarted", {field("run_id", &E::RunStarted::run_id),
                                                  field("plan_summary", &E::RunStarted::plan_summary)}),
            variant<E::NodeStarted>("NodeStarted", {field("run_id", &E::NodeStarted::run_id),
                                                    field("node_id", &E::NodeStarted::node_id),
                                                    field("kind", &E::NodeStarted::kind)}),
            variant<E::NodeProgress>("NodeProgress", {field("run_id", &E::NodeProgress::run_id),
                                                      field("node_id", &E::NodeProgress::node_id),
                                                      field("progress", &E::NodeProgress::progress)}),
            variant<E::NodeCacheHit>("NodeCacheHit", {field("run_id", &E::NodeCacheHit::run_id),
                                                      field("node_id", &E::NodeCacheHit::node_id),
                                                      field("key", &E::NodeCacheHit::key),
                                                      field("tier", &E::NodeCacheHit::tier),
                                                      field("load_time", &E::NodeCacheHit::load_time)}),
            variant<E::NodeCompleted>("NodeCompleted", {field("run_id", &E::NodeCompleted::run_id),
                                                        field("node_id", &E::NodeCompleted::node_id),
                                                        field("duration", &E::NodeCompleted::duration),
                                                        field("output_summary", &E::NodeCompleted::output_summary)}),
            variant<E::NodeFailed>("NodeFailed", {field("run_id", &E::NodeFailed::run_id),
                                                  field("node_id", &E::NodeFailed::node_id),
                                                  field("error", &E::NodeFailed::error)}),
            variant<E::RunCompleted>("RunCompleted", {field("run_id", &E::RunCompleted::run_id),
                                                      field("duration", &E::RunCompleted::duration)}),
            variant<E::RunFailed>("RunFailed",
                                  {field("run_id", &E::RunFailed::run_id), field("error", &E::RunFailed::error)}),
            variant<E::TrialStarted>("TrialStarted", {field("study_id", &E::TrialStarted::study_id),
                                                      field("trial_id", &E::TrialStarted::trial_id),
                                                      field("params", &E::TrialStarted::params)}),
            variant<E::TrialMetric>("TrialMetric", {field("study_id", &E::TrialMetric::study_id),
                                                    field("trial_id", &E::TrialMetric::trial_id),
                                                    field("metric", &E::TrialMetric::metric)}),
            variant<E::TrialPruned>("TrialPruned", {field("study_id", &E::TrialPruned::study_id),
                                                    field("trial_id", &E::TrialPruned::trial_id),
                                                    field<UsizeCodec>("step", &E::TrialPruned::step),
                                                    field("reason", &E::TrialPruned::reason)}),
            variant<E::TrialCompleted>("TrialCompleted", {field("study_id", &E::TrialCompleted::study_id),
                                                          field("trial_id", &E::TrialCompleted::trial_id),
                                                          field("final_metrics", &E::TrialCompleted::final_metrics)}),
            variant<E::TrialFailed>("TrialFailed", {field("study_id", &E::TrialFailed::study_id),
                                                    field("trial_id", &E::TrialFailed::trial_id),
                                                    field("error", &E::TrialFailed::error)}),
            variant<E::StudyStarted>("StudyStarted", {field("study_id", &E::StudyStarted::study_id),
                                                      field("name", &E::StudyStarted::name),
                                                      field<UsizeCodec>("total_trials", &E::StudyStarted::total_trials)}),
            variant<E::StudyProgress>("StudyProgress", {field("study_id", &E::StudyProgress::study_id),
                                                        field<UsizeCodec>("completed", &E::StudyProgress::completed),
                                                        field<UsizeCodec>("total", &E::StudyProgress::total),
                                                        field("best_value", &E::StudyProgress::best_value)}),
            variant<E::BestUpdated>("BestUpdated", {field("study_id", &E::BestUpdated::study_id),
                                                    field("trial_id", &E::BestUpdated::trial_id),
                                                    field("value", &E::BestUpdated::value),
                                                    field("params", &E::BestUpdated::params)}),
            variant<E::ParetoUpdated>("ParetoUpdated", {field("study_id", &E::ParetoUpdated::study_id),
                                                        field<UsizeCodec>("front_size", &E::ParetoUpdated::front_size)}),
            variant<E::StudyCompleted>("StudyCompleted", {field("study_id", &E::StudyCompleted::study_id),
                                                          field("best_trial_id", &E::StudyCompleted::best_trial_id),
                                                          field("best_value", &E::StudyCompleted::best_value)}),
            variant<E::GenerationStarted>(
                "GenerationStarted",
                {field("study_id", &E::GenerationStarted::study_id),
                 field<UsizeCodec>("generation", &E::GenerationStarted::generation),
                 field<UsizeCodec>("population_size", &E::GenerationStarted::population_size)}),
            variant<E::GenerationCompleted>(
                "GenerationCompleted",
                {field("study_id", &E::GenerationCompleted::study_id),
                 field<UsizeCodec>("generation", &E::GenerationCompleted::generation),
                 field("best_fitness", &E::GenerationCompleted::best_fitness),
                 field("mean_fitness", &E::GenerationCompleted::mean_fitness)}),
            variant<E::MemberExploited>("MemberExploited",
                                        {field("study_id", &E::MemberExploited::study_id),
                                         field<UsizeCodec>("generation", &E::MemberExploited::generation),
                                         field("replaced_id", &E::MemberExploited::replaced_id),
                                         field("donor_id", &E::MemberExploited::donor_id)}),
        });
}

}  // namespace

// The function-local static is built once, on the first call, and C++ makes concurrent first calls
// wait for it. Callers get a reference that stays valid until static destruction at program exit.
const wire::Union<Event::Variant>& event_fields() {
    static const Union<U> u = build();
    return u;
}

// Takes the caller's string as its output, so an event can be written into a larger text without a
// temporary; event_to_json_text is the form that returns a string of its own.
void write_event_json(std::string& out, const Event& e) { event_fields().write_json(out, e.v); }

std::string event_to_json_text(const Event& e) { return event_fields().to_json(e.v); }

// Goes through the text form instead of building the document field by field, so both forms come
// from the same table, at the cost of a write and a parse for each call.
wire::Json event_to_json_document(const Event& e) {
    // Our own compact text always parses back; the document sorts its members.
    const std::string text = event_to_json_text(e);
    // Should the parse fail, the caller gets a default-constructed Json and no error, as the
    // return type has no room for one.
    auto doc = wire::parse_json(text);
    return doc ? std::move(*doc) : wire::Json();
}

// The shared last step of both readers. An error from the table returns early through WIRE_TRY, so
// an Event is only made from a variant that was read in full.
wire::WireResult<Event> event_from_content(const wire::Content& c) {
    WIRE_TRY(U v, event_fields().read(c));
    return Event(std::move(v));
}

// Converts the document to a content tree first, so that documents and text meet the same field
// rules.
wire::WireResult<Event> event_from_json_document(const wire::Json& doc) {
    return event_from_content(wire::content_from_json(doc));
}

// Fails in two stages: malformed text returns from the scan before any field is looked at, and
// well-formed text that is not an event fails in event_from_content.
wire::WireResult<Event> event_from_json_text(std::string_view text) {
    // Events are read from a parsed tree, so the tag may be a variant index
    // as well as a name; only the scan of the text itself is positioned.
    WIRE_TRY(wire::Content c, wire::parse_content(text));
    return event_from_content(c);
}

std::string event_debug(const Event& e) { return event_fields().debug(e.v); }

}  // namespace vorn

namespace vorn::wire {

namespace {

// "{whole}.{fraction}{unit}", the fraction of `divisor` trimmed of trailing zeros.
void write_unit(std::string& out, std::uint64_t whole, std::uint64_t rest, std::uint64_t divisor, const char* unit) {
    // Needs rest < divisor, with divisor a power of ten; the padding below relies on both.
    out += std::to_string(whole);
    if (rest) {
        // Adding the divisor puts a 1 in front and so keeps the leading zeros, and substr(1) drops
        // that 1 again. For 1,050,000 ns, rest is 50,000 and divisor 1,000,000: the sum 1050000
        // gives "050000", trimmed to "05", and the result reads 1.05ms.
        std::string frac = std::to_string(rest + divisor).substr(1);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        // At least one digit is left here, because a non-zero rest has a non-zero digit that stops
        // the trimming.
        out += "." + frac;
    }
    out += unit;
}

}  // namespace

// The branches run from the largest unit down, and each relies on the ones before it having
// failed.
void TimeSpanCodec::write_debug(std::string& out, const TimeSpan& t) {
    // A duration's own debug text: the largest unit that holds at least one,
    // with the remainder as a fraction: 1.5s, 12ms, 7.25µs, 0ns.
    if (t.secs > 0) {
        // All of nanos becomes the fraction, so it must stay below one second, as TimeSpan::from
        // and from_millis ensure. With secs 1 and nanos 500,000,000 the text is 1.5s; with nanos 0
        // it is 1s.
        write_unit(out, t.secs, t.nanos, 1'000'000'000, "s");
    } else if (t.nanos >= 1'000'000) {
        write_unit(out, t.nanos / 1'000'000, t.nanos % 1'000'000, 1'000'000, "ms");
    } else if (t.nanos >= 1'000) {
        // The escape is the micro sign U+00B5, which compares unequal to the similar-looking Greek
        // letter mu, U+03BC. 7,250 ns splits into 7 and 250 and prints as 7.25µs.
        write_unit(out, t.nanos / 1'000, t.nanos % 1'000, 1'000, "\u00b5s");
    } else {
        // Below one microsecond there is no smaller unit, so no fraction is needed; a zero span
        // also ends here.
        out += std::to_string(t.nanos) + "ns";
    }
}

}  // namespace vorn::wire
