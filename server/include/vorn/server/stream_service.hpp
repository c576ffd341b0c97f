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

// For a chunk decoded before its turn, once every chunk before it has been
// announced or run: a stream of one stage run by a child has the chunk's
// forward written to that child as soon as the chunk before it lets, so the
// child goes on without waiting for the worker; the chunk's turn then takes
// the reply. False when the stream takes no announcement (a stream of
// another kind, or not begun yet): chunks after it are then not announced
// before its turn, which keeps the child's order the chunks' order.
bool announce_chunk(const StreamMessage::ChunkData& chunk, ServerState& state);

// Ends every stream whose last frame is at least `max_idle` old (by the
// table's clock), as StreamEnd would without an answer, and so its children;
// returns how many. A stream whose chunk is running is not idle: while the
// table is busy the check is left to the next one.
std::size_t expire_idle_streams(ServerState& state,
                                std::chrono::steady_clock::duration max_idle = kStreamMaxIdle);

}  // namespace vorn::server
