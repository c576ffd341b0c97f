#include "vorn/runtime/study_runner.hpp"

#include <chrono>
#include <cmath>
#include <limits>

namespace vorn::runtime {
namespace {

constexpr double kNoBest = std::numeric_limits<double>::quiet_NaN();

// The study's best trial, kept up to date as trials are appended so that a
// trial costs the same however many the study already holds. It applies the
// rule of Study::best_trial one trial at a time: a completed trial with a
// value for the first objective replaces the best when strictly better, or
// when the best so far is NaN and its own value is not.
class BestTracker {
public:
    explicit BestTracker(const Study& study) {
        if (study.objectives.empty()) return;
        objective_ = &study.objectives.front();
        for (std::size_t i = 0; i < study.trials.size(); ++i) consider(i, study.trials[i]);
    }

    // True when trial `index` became the best.
    bool consider(std::size_t index, const Trial& trial) {
        if (!objective_ || trial.state.kind != TrialState::Kind::Completed) return false;
        const auto v = trial.best_metric(objective_->name, objective_->maximize);
        if (!v) return false;
        bool better = false;
        if (!index_) {
            better = true;
        } else if (std::isnan(value_)) {
            better = !std::isnan(*v);
        } else {
            better = objective_->maximize ? *v > value_ : *v < value_;
        }
        if (better) {
            index_ = index;
            value_ = *v;
        }
        return better;
    }

    std::optional<std::size_t> index() const { return index_; }
    double value() const { return index_ ? value_ : kNoBest; }

private:
    const Objective* objective_ = nullptr;
    std::optional<std::size_t> index_;
    double value_ = kNoBest;
};

std::uint64_t whole_millis(std::chrono::nanoseconds d) {
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1'000'000u;
}

}  // namespace

void StudyRunner::emit(Event event) const {
    if (events_) events_->emit(std::move(event));
}

Status StudyRunner::run(Study& study, Sampler& sampler, const TrialExecutor& executor) const {
    const std::uint64_t total = sampler.n_trials().value_or(0);
    emit(Event::StudyStarted{study.id, study.name, total});

    BestTracker best(study);
    std::uint64_t finished = 0;
    for (const Trial& t : study.trials) {
        if (t.state.is_finished()) ++finished;
    }

    for (std::uint64_t i = 0;; ++i) {
        VORN_TRY(std::optional<TrialParams> drawn, sampler.sample(study.search_space, i));
        if (!drawn) break;

        Trial trial;
        trial.id = Trial::id_for_index(i);
        trial.params = std::move(*drawn);
        trial.state = TrialState::running();
        emit(Event::TrialStarted{study.id, trial.id, wire::Json(trial.params)});

        const auto started = std::chrono::steady_clock::now();
        Result<TrialOutcome> outcome = executor.execute_trial(trial.params);
        trial.duration_ms = whole_millis(std::chrono::steady_clock::now() - started);
        if (auto stop = executor.stop_requested()) return std::unexpected(std::move(*stop));

        if (!outcome) {
            trial.state = TrialState::failed(outcome.error().message());
            emit(Event::TrialFailed{study.id, trial.id, trial.state.text});
        } else if (auto* done = std::get_if<TrialOutcome::Completed>(&outcome->v)) {
            trial.metrics = std::move(done->metrics);
            trial.state = TrialState::completed();
            for (const MetricRecord& m : trial.metrics) emit(Event::TrialMetric{study.id, trial.id, m});
            emit(Event::TrialCompleted{study.id, trial.id, trial.metrics});
        } else {
            auto& pruned = std::get<TrialOutcome::Pruned>(outcome->v);
            trial.state = TrialState::pruned(std::move(pruned.reason), pruned.step);
            emit(Event::TrialPruned{study.id, trial.id, trial.state.step, trial.state.text});
        }

        study.trials.push_back(std::move(trial));
        ++finished;
        const Trial& appended = study.trials.back();

        // Announced only when the trial just appended is now the best one; an
        // equal id from an earlier run of the same study does not count.
        if (best.consider(study.trials.size() - 1, appended)) {
            emit(Event::BestUpdated{study.id, appended.id, best.value(), wire::Json(appended.params)});
        }
        emit(Event::StudyProgress{study.id, finished, total, best.value()});
    }

    const auto best_index = best.index();
    emit(Event::StudyCompleted{study.id, best_index ? study.trials[*best_index].id : std::string(), best.value()});
    return {};
}

}  // namespace vorn::runtime
