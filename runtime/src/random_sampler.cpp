#include "vorn/runtime/random_sampler.hpp"

#include "vorn/runtime/splitmix.hpp"

namespace vorn::runtime {

Result<std::optional<TrialParams>> RandomSampler::sample(const SearchSpace& space, std::uint64_t trial_index) {
    if (trial_index >= n_trials_) return std::optional<TrialParams>{};
    TrialParams params;
    for (std::size_t i = 0; i < space.dimensions.size(); ++i) {
        const SearchDimension& dim = space.dimensions[i];
        const double u = unit_draw(seed_word(seed_, trial_index, i));
        // A conditional dimension draws from the dimension it wraps, under its own name.
        VORN_TRY(wire::Json value, sampler::uniform_draw(dim.innermost(), u));
        params.set(dim.name(), std::move(value));
    }
    return std::optional<TrialParams>(std::move(params));
}

}  // namespace vorn::runtime
