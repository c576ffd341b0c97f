// RandomSampler: a fixed number of trials, each dimension drawn uniformly from
// its own seed word (seed, trial index, position), so any trial can be
// reproduced on its own.
#pragma once

#include <cstdint>
#include <optional>

#include "vorn/runtime/sampler.hpp"

namespace vorn::runtime {

class RandomSampler final : public Sampler {
public:
    static constexpr std::uint64_t kDefaultSeed = 42;

    RandomSampler(std::uint64_t n_trials, std::uint64_t seed) : n_trials_(n_trials), seed_(seed) {}

    Result<std::optional<TrialParams>> sample(const SearchSpace& space, std::uint64_t trial_index) override;
    std::optional<std::uint64_t> n_trials() const override { return n_trials_; }

    std::uint64_t seed() const { return seed_; }

private:
    std::uint64_t n_trials_;
    std::uint64_t seed_;
};

}  // namespace vorn::runtime
