/*
 * Reads the trial count from whichever strategy is held; one without a count gives nullopt, which
 * Study::progress reports as 0.0.
 */
#include "vorn/core/strategy.hpp"

namespace vorn {

std::optional<std::uint64_t> SearchStrategy::trial_count() const {
    if (const auto* r = std::get_if<Random>(&v)) return r->n_trials;
    if (const auto* b = std::get_if<Bayesian>(&v)) return b->n_trials;
    if (const auto* c = std::get_if<Custom>(&v)) return c->n_trials;
    return std::nullopt;
}

}  // namespace vorn
