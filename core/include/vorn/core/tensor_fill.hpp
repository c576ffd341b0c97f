// Whether a tensor's values fill its shape. A Value does not check it, but
// every reader of a tensor's bytes (a child, numpy) takes as many values as
// the shape holds: one with more would lose the rest, one with fewer would
// take bytes that are not its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn/core/value.hpp"

namespace vorn {

// The number of values a shape holds; UINT64_MAX when it is past counting.
std::uint64_t values_in_shape(const std::vector<std::uint64_t>& shape);

// Why `t`'s values do not fill its shape ("tensor of shape [3] holds 2
// values"); nothing when they do.
std::optional<std::string> unfilled_shape(const Tensor& t);

}  // namespace vorn
