// Samplers: how a study run obtains the parameters of each trial. The runner
// asks for trial 0, 1, 2, ... until the sampler answers none. This header also
// holds the pieces the samplers share: evenly spaced points on a scale and the
// uniform draw of one dimension from a unit float. Every float operation is
// written out in a fixed order; the build disables contraction into fused
// multiply-adds so the draws are identical on every compiler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn/core/error.hpp"
#include "vorn/core/search.hpp"
#include "vorn/wire/json.hpp"

namespace vorn::runtime {

class Sampler {
public:
    virtual ~Sampler() = default;

    // The parameters of trial `trial_index`, or none when the study has no
    // such trial. Called with indices 0, 1, 2, ... each once.
    virtual Result<std::optional<TrialParams>> sample(const SearchSpace& space, std::uint64_t trial_index) = 0;

    // How many trials the sampler yields; none while it cannot tell.
    virtual std::optional<std::uint64_t> n_trials() const = 0;
};

namespace sampler {

// Bounds at or below this count as this on the logarithmic scales.
inline constexpr double kLogFloor = 1e-12;

// n points from low to high on the scale; n of 0 or 1 gives the midpoint.
// Never empty.
std::vector<double> linspace(double low, double high, std::uint64_t n, Scale scale);

// A float parameter value: a JSON float, null when not finite.
wire::Json float_param(double v);

// The uniform draw of one dimension for a unit float 0 <= u < 1. A conditional
// dimension draws JSON null (callers that want its inner dimension unwrap it
// first). A categorical dimension without choices is an error.
Result<wire::Json> uniform_draw(const SearchDimension& dim, double u);

// Error text for a categorical dimension that has nothing to choose from.
std::string no_choices_message(const std::string& dimension_name);

// Float to signed 64-bit integer, truncating; NaN gives 0 and out-of-range
// values saturate.
std::int64_t saturating_i64(double v);

}  // namespace sampler
}  // namespace vorn::runtime
