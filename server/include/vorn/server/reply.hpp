// Reply: one answer a WebSocket session sends, with the room it keeps in the
// worker's memory budget until it has been written.
#pragma once

#include <string>

#include "vorn/server/memory_budget.hpp"

namespace vorn::server {

struct Reply {
    bool binary = false;
    std::string payload;
    // The payload's room in the worker's memory budget, given back once the
    // payload has been written (or dropped with its connection): the rest of
    // the room its message held, for an answer to a message that held some.
    MemoryBudget::Reservation held;
};

// An answer that keeps the room its message held in the budget until it has
// been written, resized to what its payload holds. An answer larger than
// that room takes more when the budget has it free, and is written all the
// same when not: what a filter returns is known only once it has returned.
// A text is written with room for the longest float texts, several times
// what a tensor's usually take: it is cut to its length before it waits on
// a slow reader.
Reply answer_in_room(bool binary, std::string payload, MemoryBudget::Reservation room);

}  // namespace vorn::server
