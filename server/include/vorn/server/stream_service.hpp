// Stream handling on the worker: StreamBegin registers the stream's filters
// and opens a StreamExecutor in the shared table (a graph that is not a chain
// runs whole on each chunk), ChunkData runs one chunk, StreamEnd flushes and
// completes. Answers, if any, go back in a binary frame.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "vorn/server/stream_table.hpp"
#include "vorn/worker/stream_message.hpp"

namespace vorn::server {

struct ServerState;

std::optional<StreamMessage> handle_stream_message(StreamMessage message, ServerState& state);

// Ends every stream whose last frame is at least `max_idle` old (by the
// table's clock), as StreamEnd would without an answer, and so its children;
// returns how many. A stream whose chunk is running is not idle: while the
// table is busy the check is left to the next one.
std::size_t expire_idle_streams(ServerState& state,
                                std::chrono::steady_clock::duration max_idle = kStreamMaxIdle);

}  // namespace vorn::server
