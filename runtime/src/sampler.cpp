/*
 * Turns a draw u, expected in [0, 1), into a parameter value for one search dimension, and lays
 * out evenly spaced grids over a range. uniform_draw visits the dimension's variant, sending
 * floats through draw_float and integers through draw_int, and picks categorical choices by index.
 * No state is kept, so equal inputs give equal values.
 */
#include "vorn/runtime/sampler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

namespace vorn::runtime::sampler {

std::int64_t saturating_i64(double v) {
    if (std::isnan(v)) return 0;
    // The largest int64 has no exact double, so the test is against 2^63 itself; casting a value
    // that high would be undefined.
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

std::vector<double> linspace(double low, double high, std::uint64_t n, Scale scale) {
    // One point, or none asked for, gives the plain midpoint whatever the scale, which also keeps
    // the division by n - 1 away from zero.
    if (n <= 1) return {(low + high) * 0.5};
    std::vector<double> out;
    out.reserve(n);
    const double last = static_cast<double>(n - 1);
    if (scale == Scale::Linear) {
        for (std::uint64_t i = 0; i < n; ++i) {
            const double q = static_cast<double>(i) / last;
            out.push_back(low + (high - low) * q);
        }
        return out;
    }
    // fmax ignores a NaN operand, so a NaN bound becomes the floor.
    const double a = std::log(std::fmax(low, kLogFloor));
    const double b = std::log(std::fmax(high, kLogFloor));
    for (std::uint64_t i = 0; i < n; ++i) {
        const double q = static_cast<double>(i) / last;
        out.push_back(std::exp(a + (b - a) * q));
    }
    if (scale == Scale::ReverseLog) std::reverse(out.begin(), out.end());
    return out;
}

wire::Json float_param(double v) {
    // JSON has no NaN or infinity, so those become null.
    if (!std::isfinite(v)) return nullptr;
    return v;
}

std::string no_choices_message(const std::string& dimension_name) {
    return "categorical dimension `" + dimension_name + "` has no choices";
}

namespace {

double draw_float(const SearchDimension::Float& d, double u) {
    switch (d.scale) {
        case Scale::Linear:
            return d.low + u * (d.high - d.low);
        case Scale::Log: {
            const double a = std::log(std::fmax(d.low, kLogFloor));
            const double b = std::log(std::fmax(d.high, kLogFloor));
            return std::exp(a + u * (b - a));
        }
        case Scale::ReverseLog: {
            const double a = std::log(std::fmax(d.low, kLogFloor));
            const double b = std::log(std::fmax(d.high, kLogFloor));
            // With bounds 1 and 100 and u = 0.5, v is 10 and the result 91: draws crowd towards
            // high, and still rise with u.
            const double v = std::exp(a + (1.0 - u) * (b - a));
            return (d.low + d.high) - v;  // mirrored inside the unfloored bounds
        }
    }
    return d.low;
}

std::int64_t draw_int(const SearchDimension::Int& d, double u) {
    // The span wraps like the two's-complement arithmetic it describes.
    const auto span = static_cast<std::int64_t>(static_cast<std::uint64_t>(d.high) -
                                                static_cast<std::uint64_t>(d.low) + 1u);
    // For bounds 3 to 7 the span is 5; u = 0.5 gives offset 2 and so the value 5.
    const std::int64_t offset = saturating_i64(std::floor(u * static_cast<double>(span)));
    const auto r = static_cast<std::int64_t>(static_cast<std::uint64_t>(d.low) + static_cast<std::uint64_t>(offset));
    // u * span can round up to span itself; the top of the range is the limit.
    return r < d.high ? r : d.high;
}

}  // namespace

Result<wire::Json> uniform_draw(const SearchDimension& dim, double u) {
    return std::visit(
        [&](const auto& d) -> Result<wire::Json> {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, SearchDimension::Float>) {
                return float_param(draw_float(d, u));
            } else if constexpr (std::is_same_v<T, SearchDimension::Int>) {
                return wire::Json(draw_int(d, u));
            } else if constexpr (std::is_same_v<T, SearchDimension::Categorical>) {
                if (d.choices.empty()) return std::unexpected(VornError::other(no_choices_message(d.name)));
                const std::size_t n = d.choices.size();
                const double pick = std::floor(u * static_cast<double>(n));
                std::size_t k = n - 1;
                // Compared as doubles before the cast, so a pick past the end keeps the last
                // index. Three choices and u = 0.5 give index 1.
                if (pick < static_cast<double>(n - 1)) k = pick > 0.0 ? static_cast<std::size_t>(pick) : 0;
                return d.choices[k];
            } else {
                return wire::Json(nullptr);
            }
        },
        dim.v);
}

}  // namespace vorn::runtime::sampler
