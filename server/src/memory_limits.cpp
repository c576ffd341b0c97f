// The limits a server derives from the worker's memory when its options
// leave them to it.
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "sessions.hpp"

namespace vorn::server::detail {

namespace {

// A quarter of the memory for one upload: its body is held with what
// decoding it builds, which the budget counts.
constexpr std::uint64_t kUploadShare = 4;
// Half of it for the budget: the rest is the filters' children's (their
// templates' share included), the stores' and the libraries' the worker keeps.
constexpr std::uint64_t kBudgetShare = 2;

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

// The memory the worker announces bounds what it takes, as it bounds its
// templates: a worker started with less than the machine has (`memory=`)
// would otherwise take uploads and messages sized for the whole machine.
// An announcement above the machine's (or none) leaves the machine's.
ConnectionLimits with_memory_bounds(ConnectionLimits limits, std::uint64_t announced_memory) {
    const std::uint64_t machine = machine_memory_bytes();
    const std::uint64_t memory = announced_memory > 0 ? std::min(announced_memory, machine) : machine;
    // Never 0, which would mean "left to the server" again.
    if (limits.max_upload_bytes == 0) limits.max_upload_bytes = std::max<std::uint64_t>(1, memory / kUploadShare);
    if (limits.memory_budget_bytes == 0)
        limits.memory_budget_bytes = std::max<std::uint64_t>(1, memory / kBudgetShare);
    return limits;
}

std::size_t max_message_bytes(const ConnectionLimits& limits) {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(limits.max_upload_bytes, std::numeric_limits<std::size_t>::max()));
}

}  // namespace vorn::server::detail
