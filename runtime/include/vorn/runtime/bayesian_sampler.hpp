// BayesianSampler: the sampler of the Bayesian strategy. It keeps a history of
// scored trials for draws guided by the best of them, but nothing records
// into it, so every trial is drawn uniformly from the same seed words as the
// random sampler: a Bayesian study yields the parameters of a random study
// with the same trial count and seed.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vorn/runtime/sampler.hpp"

namespace vorn::runtime {

class BayesianSampler final : public Sampler {
public:
    struct Scored {
        TrialParams params;
        double score = 0.0;
    };

    static constexpr std::uint64_t kDefaultSeed = 42;
    static constexpr std::uint64_t kMinStartup = 2;
    static constexpr double kGamma = 0.25;

    // n_startup is raised to at least 2; a missing seed becomes 42.
    BayesianSampler(std::uint64_t n_trials, std::uint64_t n_startup, std::optional<std::uint64_t> seed);

    Result<std::optional<TrialParams>> sample(const SearchSpace& space, std::uint64_t trial_index) override;
    std::optional<std::uint64_t> n_trials() const override { return n_trials_; }

    // The uniform draw of one dimension for 0 <= u < 1; JSON null for a
    // conditional dimension.
    static Result<wire::Json> sample_uniform(const SearchDimension& dim, double u) {
        return sampler::uniform_draw(dim, u);
    }

    const std::vector<Scored>& history() const { return history_; }
    std::uint64_t n_startup() const { return n_startup_; }
    std::uint64_t seed() const { return seed_; }
    double gamma() const { return gamma_; }

private:
    std::vector<Scored> history_;
    std::uint64_t n_trials_;
    std::uint64_t n_startup_;
    std::uint64_t seed_;
    double gamma_ = kGamma;
};

}  // namespace vorn::runtime
