// Event: the one record by which runs, nodes, trials and studies announce
// their progress. A tagged union of 21 variants; the tag is the variant's name
// ("event_type" on the wire) and its index is its position below. Events are
// built by their producers, moved into an EventBus and never changed after.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/core/cache_key.hpp"
#include "vorn/core/cache_store.hpp"
#include "vorn/core/filter.hpp"
#include "vorn/core/metric_record.hpp"
#include "vorn/wire/json.hpp"

namespace vorn {

// A time span at nanosecond resolution, wide enough for every u64 count of
// milliseconds the wire form can carry.
struct TimeSpan {
    // A count of seconds this wide cannot overflow from the wire: the largest u64 of milliseconds,
    // 18446744073709551615, is 18446744073709551 seconds and 615,000,000 nanos.
    std::uint64_t secs = 0;
    // Equality compares the two fields as they stand, so the bound matters: one second held as {0,
    // 1,000,000,000} would differ from {1, 0}.
    std::uint32_t nanos = 0;  // below 1,000,000,000

    static TimeSpan from(std::chrono::nanoseconds d);
    // 1500 becomes secs 1 and nanos 500,000,000, which as_millis() turns back into 1500.
    // TimeSpanCodec uses this pair for reading and writing.
    static TimeSpan from_millis(std::uint64_t ms);
    // Whole seconds * 1000 + nanos / 1,000,000, truncating, modulo 2^64.
    std::uint64_t as_millis() const;

    // Compares down to the nanosecond, while the wire keeps whole milliseconds: a span of
    // 1,500,000 ns is written as 1 and, once read back, is not equal to the original.
    friend bool operator==(const TimeSpan&, const TimeSpan&) = default;
};

// The order of the list in Variant sets each index, not the order of the structs. The JSON reader
// also accepts an index as the tag, so inserting or moving an alternative changes what such input
// means; the name table and event_fields() have to follow the same order.
struct Event {
    // Run and node events (indices 0 to 7).
    struct RunStarted {
        std::string run_id;
        PlanSummary plan_summary;
        friend bool operator==(const RunStarted&, const RunStarted&) = default;
    };
    struct NodeStarted {
        // A subscription has no filter by run, so a receiver tells the nodes of concurrent runs
        // apart by this id together with node_id.
        std::string run_id;
        std::string node_id;
        // The initializer matters: a default-initialized NodeStarted would otherwise hold an
        // indeterminate value, and operator== would read it.
        FilterKind kind = FilterKind::Stateless;
        friend bool operator==(const NodeStarted&, const NodeStarted&) = default;
    };
    struct NodeProgress {
        std::string run_id;
        std::string node_id;
        // Compared as a float, so an event holding NaN is not equal even to itself.
        float progress = 0.0F;
        friend bool operator==(const NodeProgress&, const NodeProgress&) = default;
    };
    struct NodeCacheHit {
        std::string run_id;
        std::string node_id;
        CacheKey key;
        CacheTier tier = CacheTier::Memory;
        // A hit that loads in under a millisecond is written to the wire as 0.
        TimeSpan load_time;
        friend bool operator==(const NodeCacheHit&, const NodeCacheHit&) = default;
    };
    struct NodeCompleted {
        std::string run_id;
        std::string node_id;
        TimeSpan duration;
        std::string output_summary;
        friend bool operator==(const NodeCompleted&, const NodeCompleted&) = default;
    };
    struct NodeFailed {
        std::string run_id;
        std::string node_id;
        std::string error;
        friend bool operator==(const NodeFailed&, const NodeFailed&) = default;
    };
    struct RunCompleted {
        std::string run_id;
        TimeSpan duration;
        friend bool operator==(const RunCompleted&, const RunCompleted&) = default;
    };
    struct RunFailed {
        std::string run_id;
        std::string error;
        friend bool operator==(const RunFailed&, const RunFailed&) = default;
    };

    // Trial, study and population events (indices 8 to 20).
    struct TrialStarted {
        std::string study_id;
        std::string trial_id;
        wire::Json params;
        friend bool operator==(const TrialStarted&, const TrialStarted&) = default;
    };
    struct TrialMetric {
        std::string study_id;
        std::string trial_id;
        MetricRecord metric;
        friend bool operator==(const TrialMetric&, const TrialMetric&) = default;
    };
    struct TrialPruned {
        std::string study_id;
        std::string trial_id;
        std::uint64_t step = 0;
        std::string reason;
        friend bool operator==(const TrialPruned&, const TrialPruned&) = default;
    };
    struct TrialCompleted {
        std::string study_id;
        std::string trial_id;
        // Equality depends on the order of the records, not just on which ones are present.
        std::vector<MetricRecord> final_metrics;
        friend bool operator==(const TrialCompleted&, const TrialCompleted&) = default;
    };
    struct TrialFailed {
        std::string study_id;
        std::string trial_id;
        std::string error;
        friend bool operator==(const TrialFailed&, const TrialFailed&) = default;
    };
    struct StudyStarted {
        std::string study_id;
        std::string name;
        std::uint64_t total_trials = 0;
        friend bool operator==(const StudyStarted&, const StudyStarted&) = default;
    };
    struct StudyProgress {
        std::string study_id;
        std::uint64_t completed = 0;
        std::uint64_t total = 0;
        // There is no separate unset state: 0.0 is both the default and a possible real value.
        double best_value = 0.0;
        friend bool operator==(const StudyProgress&, const StudyProgress&) = default;
    };
    struct BestUpdated {
        std::string study_id;
        std::string trial_id;
        double value = 0.0;
        wire::Json params;
        friend bool operator==(const BestUpdated&, const BestUpdated&) = default;
    };
    struct ParetoUpdated {
        std::string study_id;
        std::uint64_t front_size = 0;
        friend bool operator==(const ParetoUpdated&, const ParetoUpdated&) = default;
    };
    struct StudyCompleted {
        std::string study_id;
        std::string best_trial_id;
        double best_value = 0.0;
        friend bool operator==(const StudyCompleted&, const StudyCompleted&) = default;
    };
    struct GenerationStarted {
        std::string study_id;
        std::uint64_t generation = 0;
        std::uint64_t population_size = 0;
        friend bool operator==(const GenerationStarted&, const GenerationStarted&) = default;
    };
    struct GenerationCompleted {
        std::string study_id;
        std::uint64_t generation = 0;
        double best_fitness = 0.0;
        double mean_fitness = 0.0;
        friend bool operator==(const GenerationCompleted&, const GenerationCompleted&) = default;
    };
    struct MemberExploited {
        std::string study_id;
        std::uint64_t generation = 0;
        // This id and donor_id are both strings, so swapping them in a positional initializer
        // still compiles.
        std::string replaced_id;
        std::string donor_id;
        friend bool operator==(const MemberExploited&, const MemberExploited&) = default;
    };

    using Variant = std::variant<RunStarted, NodeStarted, NodeProgress, NodeCacheHit, NodeCompleted, NodeFailed,
                                 RunCompleted, RunFailed, TrialStarted, TrialMetric, TrialPruned, TrialCompleted,
                                 TrialFailed, StudyStarted, StudyProgress, BestUpdated, ParetoUpdated,
                                 StudyCompleted, GenerationStarted, GenerationCompleted, MemberExploited>;

    // Holds the alternative by value, so the event owns its strings and can outlive the producer's
    // data.
    Variant v;

    // Implicit, so a producer can pass Event::RunFailed{...} straight to emit(); an rvalue is
    // moved in, an lvalue copied. Without the constraint this template would win over the copy
    // constructor for a non-const Event and fail to compile. It also leaves Event without a
    // default constructor, and therefore RecvResult too, whose first alternative is Event.
    template <typename T>
        requires std::is_constructible_v<Variant, T&&>
    Event(T&& variant) : v(std::forward<T>(variant)) {}

    // Ranges from 0 to 20, except that a variant left valueless by an exception during assignment
    // answers std::variant_npos.
    std::size_t index() const { return v.index(); }
    // The variant's name, e.g. "NodeCompleted".
    const char* type_name() const;

    // A type that is not one of the alternatives is rejected at compile time.
    template <typename T>
    bool is() const { return std::holds_alternative<T>(v); }
    // Throws std::bad_variant_access when another alternative is held, so test with is<T>() first.
    // The reference lives only as long as this Event.
    template <typename T>
    const T& as() const { return std::get<T>(v); }

    // The alternatives are compared before their contents: a NodeFailed and a TrialFailed holding
    // the same three strings are unequal.
    friend bool operator==(const Event&, const Event&) = default;
};

// Derived from the variant, so it follows any added alternative; valid indices lie below it.
inline constexpr std::size_t kEventVariantCount = std::variant_size_v<Event::Variant>;

// The variant names in index order.
const char* event_type_name(std::size_t index);

}  // namespace vorn
