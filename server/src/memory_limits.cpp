// The limits a server derives from the machine's memory when its options
// leave them to it.
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "sessions.hpp"

namespace vorn::server::detail {

namespace {

// The machine's memory; 4 GiB when it cannot be read.
std::uint64_t machine_memory_bytes() {
    static const std::uint64_t bytes = [] {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long page = ::sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page <= 0) return std::uint64_t{4} << 30;
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
    }();
    return bytes;
}

}  // namespace

// A quarter of the memory: an upload's body is held with what decoding it
// builds, which the memory budget counts.
std::uint64_t upload_limit(const ConnectionLimits& limits) {
    return limits.max_upload_bytes ? limits.max_upload_bytes : machine_memory_bytes() / 4;
}

std::size_t max_message_bytes(const ConnectionLimits& limits) {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(upload_limit(limits), std::numeric_limits<std::size_t>::max()));
}

// Half the memory: the rest is the filters' children's, the stores' and the
// libraries' the worker keeps.
std::uint64_t memory_budget_bytes(const ConnectionLimits& limits) {
    return limits.memory_budget_bytes ? limits.memory_budget_bytes : machine_memory_bytes() / 2;
}

}  // namespace vorn::server::detail
