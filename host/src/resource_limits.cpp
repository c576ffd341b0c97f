/*
 * Caps the offered cores, memory and GPU list at the limits that are set; an unset limit leaves
 * its figure alone.
 */
#include "vorn/host/resource_limits.hpp"

#include <algorithm>

namespace vorn::host {

Capabilities with_limits(Capabilities capabilities, const ResourceLimits& limits) {
    if (limits.cpus) capabilities.cpu_cores = std::min(capabilities.cpu_cores, *limits.cpus);
    if (limits.memory) capabilities.ram_bytes = std::min(capabilities.ram_bytes, *limits.memory);
    // The check lets resize only shrink: a limit of 4 on 2 GPUs adds no blank entries.
    if (limits.gpus && capabilities.gpus.size() >= *limits.gpus) {
        capabilities.gpus.resize(static_cast<std::size_t>(*limits.gpus));
    }
    return capabilities;
}

}  // namespace vorn::host
