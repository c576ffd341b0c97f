// GridSampler: every combination of per-dimension value lists, the last
// dimension changing fastest. Float dimensions get `n_points` evenly spaced
// values, integer dimensions at most `n_points` distinct-ish values, and
// categorical dimensions all their choices. The lists are built from the space
// of the first `sample` call and reused for the sampler's life.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/runtime/sampler.hpp"

namespace vorn::runtime {

class GridSampler final : public Sampler {
public:
    // One dimension's name and its grid values, in order.
    using ValueList = std::pair<std::string, std::vector<wire::Json>>;

    explicit GridSampler(std::uint64_t n_points) : n_points_(n_points) {}

    Result<std::optional<TrialParams>> sample(const SearchSpace& space, std::uint64_t trial_index) override;
    // None until the first `sample` call, then the size of the grid.
    std::optional<std::uint64_t> n_trials() const override { return n_trials_; }

    std::uint64_t n_points() const { return n_points_; }

    // The grid values of one dimension (a conditional one gives its innermost
    // dimension's values).
    static std::vector<wire::Json> values_of(const SearchDimension& dim, std::uint64_t n_points);

private:
    Status build(const SearchSpace& space);

    std::uint64_t n_points_;
    std::optional<std::uint64_t> n_trials_;
    std::optional<std::vector<ValueList>> value_lists_;
};

// Error text for a grid whose number of combinations does not fit 64 bits.
inline constexpr const char* kGridTooLarge = "grid has more than 18446744073709551615 points";

}  // namespace vorn::runtime
