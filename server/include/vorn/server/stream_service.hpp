// Stream handling on the worker: StreamBegin registers the stream's filters
// and opens a StreamExecutor in the shared table (a graph that is not a chain
// runs whole on each chunk), ChunkData runs one chunk, StreamEnd flushes and
// completes. Answers, if any, go back in a binary frame. Work ended by a
// stopping worker answers a failed StreamComplete, kWorkerShuttingDown.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "vorn/protocol/stream_message.hpp"
#include "vorn/server/cancel_token.hpp"
#include "vorn/server/stream_table.hpp"
#include "vorn/server/upload_table.hpp"

namespace vorn::server {

struct ServerState;

// Who sent a stream message: its connection (0: none) and its work's token
// (null: none), cancelled when that connection closes or the worker stops.
// A chunk or end so cancelled ends its stream and kills its children.
struct StreamSender {
    StreamTable::ConnectionId connection = 0;
    CancelToken* cancel = nullptr;
};

// `input_held`: a StreamBegin's hold on the input its plan names, taken as
// the frame was accepted; the stream keeps it until it ends.
std::optional<StreamMessage> handle_stream_message(StreamMessage message, ServerState& state, StreamSender from = {},
                                                   UploadTable::Hold input_held = {});

// For a chunk decoded before its turn, once every chunk before it has been
// announced or run: a stream of one stage run by a child has the chunk's
// forward written to that child as soon as the chunk before it lets, so the
// child goes on without waiting for the worker; the chunk's turn then takes
// the reply. False when the stream takes no announcement (a stream of
// another kind, or not begun yet): chunks after it are then not announced
// before its turn, which keeps the child's order the chunks' order.
bool announce_chunk(const StreamMessage::ChunkData& chunk, ServerState& state);

// Ends the stream under `stream_id` at once, its children killed, as a chunk
// or an end of it does when it finds its connection closed: for one of those
// let go of before it ran (see AcceptedWork), sent by connection `from`.
// Only its own stream ends: one `from` sent frames for, or one no open
// connection continues; never one that another connection began under the
// same id meanwhile. Nothing when there is none.
void end_stream_of_gone_client(ServerState& state, std::string_view stream_id, StreamTable::ConnectionId from);

// Ends every stream whose last frame is at least `max_idle` old, or whose
// connections have all been closed for `orphan_grace` (by the table's
// clock), as StreamEnd would without an answer, and so its children; returns
// how many. A stream whose chunk is running is left to a later check.
std::size_t expire_idle_streams(ServerState& state, std::chrono::steady_clock::duration max_idle = kStreamMaxIdle,
                                std::chrono::steady_clock::duration orphan_grace = kStreamOrphanGrace);

// Ends every open stream and kills its children at once (the worker stops);
// returns how many.
std::size_t end_all_streams(ServerState& state);

}  // namespace vorn::server
