/*
 * Checks that a tensor holds as many values as its shape calls for, and describes the mismatch if
 * not.
 */
#include "vorn/core/tensor_fill.hpp"

namespace vorn {

std::uint64_t values_in_shape(const std::vector<std::uint64_t>& shape) {
    std::uint64_t count = 1;
    // Saturates instead of wrapping; a zero dimension still brings the count to 0, and an empty
    // shape leaves it at 1.
    for (std::uint64_t d : shape) count = d != 0 && count > UINT64_MAX / d ? UINT64_MAX : count * d;
    return count;
}

std::optional<std::string> unfilled_shape(const Tensor& t) {
    if (values_in_shape(t.shape) == t.values.size()) return std::nullopt;
    std::string shape;
    for (std::uint64_t d : t.shape) shape += (shape.empty() ? "" : ", ") + std::to_string(d);
    return "tensor of shape [" + shape + "] holds " + std::to_string(t.values.size()) + " values";
}

}  // namespace vorn
