#include "vorn/runtime/grid_sampler.hpp"

#include <cmath>
#include <type_traits>
#include <variant>

namespace vorn::runtime {

std::vector<wire::Json> GridSampler::values_of(const SearchDimension& dim, std::uint64_t n_points) {
    return std::visit(
        [&](const auto& d) -> std::vector<wire::Json> {
            using T = std::decay_t<decltype(d)>;
            std::vector<wire::Json> out;
            if constexpr (std::is_same_v<T, SearchDimension::Float>) {
                for (double v : sampler::linspace(d.low, d.high, n_points, d.scale)) out.push_back(sampler::float_param(v));
            } else if constexpr (std::is_same_v<T, SearchDimension::Int>) {
                // high - low + 1 is computed in 64 bits and compared unsigned: a
                // reversed range counts as huge and takes n_points values. A full
                // range (low INT64_MIN, high INT64_MAX) holds 2^64 values, which
                // wraps to 0: it too is larger than any n_points, not empty.
                const std::uint64_t span = static_cast<std::uint64_t>(d.high) - static_cast<std::uint64_t>(d.low) + 1u;
                const bool holds_every_value = span == 0;
                const std::uint64_t count = !holds_every_value && span < n_points ? span : n_points;
                for (double v : sampler::linspace(static_cast<double>(d.low), static_cast<double>(d.high), count, d.scale)) {
                    out.push_back(wire::Json(sampler::saturating_i64(std::round(v))));
                }
            } else if constexpr (std::is_same_v<T, SearchDimension::Categorical>) {
                out = d.choices;
            } else {
                if (d.dimension) out = values_of(d.dimension->innermost(), n_points);
            }
            return out;
        },
        dim.v);
}

Status GridSampler::build(const SearchSpace& space) {
    std::vector<ValueList> lists;
    lists.reserve(space.dimensions.size());
    bool any_empty = false;
    for (const SearchDimension& dim : space.dimensions) {
        lists.emplace_back(dim.name(), values_of(dim, n_points_));
        any_empty = any_empty || lists.back().second.empty();
    }
    std::uint64_t product = 1;
    if (any_empty) {
        product = 0;  // a categorical dimension without choices: no combination at all
    } else {
        for (const ValueList& list : lists) {
            if (__builtin_mul_overflow(product, static_cast<std::uint64_t>(list.second.size()), &product)) {
                return std::unexpected(VornError::other(kGridTooLarge));
            }
        }
    }
    value_lists_ = std::move(lists);
    n_trials_ = product;
    return {};
}

Result<std::optional<TrialParams>> GridSampler::sample(const SearchSpace& space, std::uint64_t trial_index) {
    if (!value_lists_) VORN_CHECK(build(space));
    if (trial_index >= *n_trials_) return std::optional<TrialParams>{};
    TrialParams params;
    std::uint64_t r = trial_index;
    const auto& lists = *value_lists_;
    // Mixed-radix decoding, last dimension fastest. Visiting last to first lets
    // the earlier of two same-named dimensions overwrite the later one.
    for (auto it = lists.rbegin(); it != lists.rend(); ++it) {
        const std::uint64_t m = it->second.size();
        params.set(it->first, it->second[r % m]);
        r /= m;
    }
    return std::optional<TrialParams>(std::move(params));
}

}  // namespace vorn::runtime
