// Stream handling on the worker: StreamBegin registers the stream's filters
// and opens a StreamExecutor in the shared table (a graph that is not a chain
// runs whole on each chunk), ChunkData runs one chunk, StreamEnd flushes and
// completes. Answers, if any, go back in a binary frame.
#pragma once

#include <optional>

#include "vorn/worker/stream_message.hpp"

namespace vorn::server {

struct ServerState;

std::optional<StreamMessage> handle_stream_message(StreamMessage message, ServerState& state);

}  // namespace vorn::server
