// How long a client may stay silent while what it sends or reads holds room
// in the memory budget (a message it stops sending, an upload it stops
// sending, an answer it stops taking), and how such a limit is said.
#pragma once

#include <chrono>
#include <string>

#include "vorn/server/worker_server.hpp"

namespace vorn::server::detail {

// `limit`, but never more than half the time a message may wait for room:
// a message that began to wait for the room as the client fell silent is
// then still waiting, not refused, when the silence is found (up to a look
// later) and the room comes back.
std::chrono::steady_clock::duration within_room_wait(const ConnectionLimits& limits,
                                                     std::chrono::steady_clock::duration limit);

// "30 s", or "250 ms" for a time that is no whole number of seconds.
std::string time_text(std::chrono::steady_clock::duration d);

}  // namespace vorn::server::detail
