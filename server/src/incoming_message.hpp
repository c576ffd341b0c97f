// IncomingMessage: a WebSocket data message read whole by the frame gate,
// before anything has been set aside for decoding it: its bytes in memory
// (held in the worker's memory budget), or set aside on disk (holding
// nothing of it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vorn/server/memory_budget.hpp"
#include "vorn/server/spill_file.hpp"

namespace vorn::server::detail {

struct IncomingMessage {
    bool binary = false;
    std::uint64_t size = 0;
    // Its bytes, unless `spilled` holds them.
    std::string bytes;
    std::optional<SpillFile> spilled;
    // What `bytes` holds of the budget (the room made for them).
    MemoryBudget::Reservation held;
};

}  // namespace vorn::server::detail
