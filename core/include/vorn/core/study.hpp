// A study: a search space, a strategy, objectives and the trials run so far.
// The study runner appends each trial once it has its final state; the best
// trial is judged by the first objective alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/metric_record.hpp"
#include "vorn/core/search.hpp"
#include "vorn/core/strategy.hpp"
#include "vorn/wire/json.hpp"

namespace vorn {

struct Objective {
    std::string name;  // the metric the objective refers to
    bool maximize = true;

    // The Python class's rule: exactly "minimize" minimizes, any other text maximizes.
    static Objective from_direction(std::string name, std::string_view direction) {
        return {std::move(name), direction != "minimize"};
    }
};

struct TrialState {
    enum class Kind : std::uint8_t { Pending, Running, Completed, Pruned, Failed };
    Kind kind = Kind::Pending;
    std::string text;        // Pruned: the reason; Failed: the error's message text
    std::uint64_t step = 0;  // Pruned only

    static TrialState pending() { return {Kind::Pending, {}, 0}; }
    static TrialState running() { return {Kind::Running, {}, 0}; }
    static TrialState completed() { return {Kind::Completed, {}, 0}; }
    static TrialState pruned(std::string reason, std::uint64_t step) { return {Kind::Pruned, std::move(reason), step}; }
    static TrialState failed(std::string error) { return {Kind::Failed, std::move(error), 0}; }

    // Completed, Pruned or Failed.
    bool is_finished() const { return kind >= Kind::Completed; }

    friend bool operator==(const TrialState&, const TrialState&) = default;
};

struct Trial {
    std::string id;  // "trial_0000", "trial_0001", ...
    TrialParams params;
    std::vector<MetricRecord> metrics;  // in the order reported
    TrialState state;
    std::optional<std::uint64_t> duration_ms;  // absent while running

    // "trial_" and the zero-based index, zero-padded to at least four digits.
    static std::string id_for_index(std::uint64_t index);

    // The best value recorded under `name`: NaNs are skipped unless every value
    // is NaN; none when no record has that name.
    std::optional<double> best_metric(std::string_view name, bool maximize) const;
};

class Study {
public:
    std::string id;  // study::uuid_v4() at creation
    std::string name;
    SearchSpace search_space;
    SearchStrategy strategy;
    std::vector<Objective> objectives;  // only the first one counts
    std::vector<Trial> trials;          // in the order they finished
    wire::JsonObject metadata;          // created empty; nothing fills or reads it
    std::optional<std::string> parent_study;  // created empty; nothing sets or reads it

    Study(std::string name, SearchSpace space, SearchStrategy strategy, std::vector<Objective> objectives);

    // The best completed trial under the first objective; the earlier of equal
    // values wins. Null without objectives or without a completed trial that
    // recorded the objective's metric.
    const Trial* best_trial() const;

    // Finished trials over the trial count of Random, Bayesian and Custom;
    // 0.0 for the other forms and a count of 0. Not clamped to 1.0.
    double progress() const;
};

namespace study {

// "study_" and the wall-clock nanoseconds since the epoch in lower-case hex
// ("study_0" before the epoch). Not an RFC 4122 UUID despite the name.
std::string uuid_v4();
std::string uuid_v4_at(std::chrono::system_clock::time_point now);

}  // namespace study

}  // namespace vorn
