// ResourceLimits: the caps a served worker puts on what it announces
// (processors, memory, GPUs), and with_limits, which lowers a detected
// Capabilities record to them.
#pragma once

#include <cstdint>
#include <optional>

#include "vorn/protocol/capabilities.hpp"

namespace vorn::host {

struct ResourceLimits {
    std::optional<std::uint64_t> cpus;
    std::optional<std::uint64_t> memory;  // bytes
    std::optional<std::uint64_t> gpus;
    std::uint64_t max_concurrent = 4;  // carried for the worker's options; nothing reads it
    friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};

// Cores and memory become the smaller of detected and limit; the GPU list is
// cut to `gpus` entries when it is longer. Tags and Python entries stay as
// detected (a "gpu" tag stays even when the limit removes every GPU).
Capabilities with_limits(Capabilities capabilities, const ResourceLimits& limits);

}  // namespace vorn::host
