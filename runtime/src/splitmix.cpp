#include "vorn/runtime/splitmix.hpp"

namespace vorn::runtime {

double unit_draw(std::uint64_t x) {
    SplitMix64 outer{x};
    SplitMix64 inner{outer.next()};
    const std::uint64_t y = inner.next();
    // 53 bits convert to a double exactly; the power-of-two scale is exact too.
    return static_cast<double>(y >> 11) * 0x1.0p-53;
}

}  // namespace vorn::runtime
