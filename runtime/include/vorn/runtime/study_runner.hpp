// StudyRunner: runs one hyper-parameter study on the calling thread. It asks a
// sampler for trial 0, 1, 2, ... until it answers none, runs each parameter
// set through a TrialExecutor, appends the finished trial to the study, and
// announces every step on its event bus:
//
//   StudyStarted
//   per trial: TrialStarted, (TrialMetric* TrialCompleted | TrialPruned |
//              TrialFailed), [BestUpdated], StudyProgress
//   StudyCompleted
//
// A failed trial does not stop the study; a sampler error does (no
// StudyProgress or StudyCompleted follows it), and so does an executor that
// asks to stop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorn/core/error.hpp"
#include "vorn/core/metric_record.hpp"
#include "vorn/core/study.hpp"
#include "vorn/runtime/event_bus.hpp"
#include "vorn/runtime/sampler.hpp"

namespace vorn::runtime {

// How a trial that ran to its end without an error ended.
struct TrialOutcome {
    struct Completed {
        std::vector<MetricRecord> metrics;  // in the order the trial reported them
    };
    struct Pruned {
        std::string reason;
        std::uint64_t step = 0;
    };
    std::variant<Completed, Pruned> v;

    static TrialOutcome completed(std::vector<MetricRecord> metrics) { return {Completed{std::move(metrics)}}; }
    static TrialOutcome pruned(std::string reason, std::uint64_t step) { return {Pruned{std::move(reason), step}}; }
};

// Runs one trial. An error fails only that trial.
class TrialExecutor {
public:
    virtual ~TrialExecutor() = default;
    virtual Result<TrialOutcome> execute_trial(const TrialParams& params) const = 0;

    // Checked after every trial: an error here ends the study at once (the
    // trial that was running is not recorded) and `run` returns it. For an
    // executor interrupted by its user rather than failed by its trial.
    virtual std::optional<VornError> stop_requested() const { return std::nullopt; }
};

// A TrialExecutor made of functions.
class FnTrialExecutor final : public TrialExecutor {
public:
    using Fn = std::function<Result<TrialOutcome>(const TrialParams&)>;
    using StopFn = std::function<std::optional<VornError>()>;

    explicit FnTrialExecutor(Fn fn, StopFn stop = {}) : fn_(std::move(fn)), stop_(std::move(stop)) {}

    Result<TrialOutcome> execute_trial(const TrialParams& params) const override { return fn_(params); }
    std::optional<VornError> stop_requested() const override {
        return stop_ ? stop_() : std::nullopt;
    }

private:
    Fn fn_;
    StopFn stop_;
};

class StudyRunner {
public:
    // A null bus is allowed: the run then announces nothing.
    explicit StudyRunner(EventBusPtr events) : events_(std::move(events)) {}

    // Runs the study to the end of the sampler's trials. Returns the sampler's
    // error, or the executor's stop request, unchanged; trials appended before
    // either stay in the study.
    Status run(Study& study, Sampler& sampler, const TrialExecutor& executor) const;

    const EventBusPtr& events() const { return events_; }

private:
    void emit(Event event) const;

    EventBusPtr events_;
};

}  // namespace vorn::runtime
