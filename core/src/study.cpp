/*
 * Names trials, picks the best one and reports how far a study has got. best_trial asks each
 * completed trial for its best value of the first objective through best_metric, then compares
 * those values in the same direction; progress divides finished trials by the count the strategy
 * gives.
 */
#include "vorn/core/study.hpp"

#include <cmath>

#include "vorn/core/util.hpp"

namespace vorn {

std::string Trial::id_for_index(std::uint64_t index) {
    std::string digits = std::to_string(index);
    // The guard keeps the unsigned subtraction from wrapping: 7 becomes trial_0007, while 12345
    // keeps all its digits.
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    return "trial_" + digits;
}

// Empty when no record has the name; NaN only when every matching record is NaN.
std::optional<double> Trial::best_metric(std::string_view name, bool maximize) const {
    std::optional<double> best;
    for (const MetricRecord& m : metrics) {
        if (m.name != name) continue;
        // fmax/fmin drop a NaN operand in favour of a number.
        best = !best ? m.value : maximize ? std::fmax(*best, m.value) : std::fmin(*best, m.value);
    }
    return best;
}

Study::Study(std::string name_, SearchSpace space, SearchStrategy strategy_, std::vector<Objective> objectives_)
    : id(study::uuid_v4()),
      name(std::move(name_)),
      search_space(std::move(space)),
      strategy(std::move(strategy_)),
      objectives(std::move(objectives_)) {}

const Trial* Study::best_trial() const {
    if (objectives.empty()) return nullptr;
    const Objective& obj = objectives.front();
    const Trial* best = nullptr;
    double best_value = 0.0;
    for (const Trial& t : trials) {
        if (t.state.kind != TrialState::Kind::Completed) continue;
        auto v = t.best_metric(obj.name, obj.maximize);
        if (!v) continue;
        bool better = false;
        if (!best) {
            better = true;
        } else if (std::isnan(best_value)) {
            // A NaN best compares false against everything; left alone it would
            // hide every later finite trial, so the first number replaces it.
            better = !std::isnan(*v);
        } else {
            // Strict comparison keeps the earlier trial on a tie.
            better = obj.maximize ? *v > best_value : *v < best_value;
        }
        if (better) {
            best = &t;
            best_value = *v;
        }
    }
    return best;
}

double Study::progress() const {
    std::uint64_t finished = 0;
    for (const Trial& t : trials)
        if (t.state.is_finished()) ++finished;
    auto total = strategy.trial_count();
    // Without a known, nonzero total there is nothing to divide by, so progress reads 0.0 even if
    // trials have finished.
    if (!total || *total == 0) return 0.0;
    return static_cast<double>(finished) / static_cast<double>(*total);
}

namespace study {

std::string uuid_v4_at(std::chrono::system_clock::time_point now) { return "study_" + util::epoch_nanos_hex(now); }

std::string uuid_v4() { return uuid_v4_at(std::chrono::system_clock::now()); }

}  // namespace study

}  // namespace vorn
