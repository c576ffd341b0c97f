#include "vorn/runtime/bayesian_sampler.hpp"

#include "vorn/runtime/splitmix.hpp"

namespace vorn::runtime {

BayesianSampler::BayesianSampler(std::uint64_t n_trials, std::uint64_t n_startup, std::optional<std::uint64_t> seed)
    : n_trials_(n_trials), n_startup_(n_startup > kMinStartup ? n_startup : kMinStartup), seed_(seed.value_or(kDefaultSeed)) {}

Result<std::optional<TrialParams>> BayesianSampler::sample(const SearchSpace& space, std::uint64_t trial_index) {
    if (trial_index >= n_trials_) return std::optional<TrialParams>{};
    // A guided draw would need recorded history past the start-up trials; with
    // none recorded, every trial is a uniform draw.
    TrialParams params;
    for (std::size_t i = 0; i < space.dimensions.size(); ++i) {
        const SearchDimension& dim = space.dimensions[i];
        const double u = unit_draw(seed_word(seed_, trial_index, i));
        VORN_TRY(wire::Json value, sample_uniform(dim, u));
        params.set(dim.name(), std::move(value));
    }
    return std::optional<TrialParams>(std::move(params));
}

}  // namespace vorn::runtime
