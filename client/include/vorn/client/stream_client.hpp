// Streamed inference on one worker: the input cut into chunks along its first
// dimension, then StreamBegin, one ChunkData per chunk and StreamEnd, each a
// MessagePack binary frame over one new connection. After each chunk the
// replies that have already arrived are drained, without waiting for more; the
// first StreamComplete, during a drain or in the final wait, ends the
// stream. The final wait has no time-out but pings the worker when it is
// quiet and ends when it stays silent (see WsClient::read). Blocking, on the
// calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "vorn/client/plan_exchange.hpp"
#include "vorn/client/stream_output.hpp"
#include "vorn/core/value.hpp"
#include "vorn/protocol/serialized_plan.hpp"

namespace vorn::client {

inline constexpr std::string_view kStreamIdPrefix = "stream";
inline constexpr std::uint64_t kDefaultChunkSize = 1024;
// Between two chunks, the answers that have arrived are taken without
// waiting for more: a wait there would hold back the next chunk, and the
// worker's child with it.
inline constexpr std::chrono::milliseconds kDrainWait{0};
inline constexpr std::string_view kStreamClosedWithoutResult = "stream closed without result";

// A tensor with rows (its first dimension at least 1, even when the rows
// hold no values): chunks of `chunk_size` rows (the last one shorter), each a
// copy with its first dimension set to its row count; values past rows × row
// width are not sent. Anything else: one chunk, a copy. Refused before
// anything is sent: chunk_size 0 for a tensor with rows, a tensor with values
// but no shape, and one with fewer values than its shape asks.
Result<std::vector<Value>> cut_chunks(const Value& x, std::uint64_t chunk_size);

// Sees the outputs that make up a stream's result, each as soon as its place
// in the joined result is certain: chunk outputs while they arrive in chunk
// order (0, 1, 2, ...; none after one out of that order), then the stream's
// own output when there is one. Called on the streaming thread before the
// stream returns; lets a caller build its own form of the result while the
// stream runs. The result returned is the same with or without it.
using StreamOutputSeen = std::function<void(const Value& output)>;

// Streams `chunks` through `plan` (whose plan id is the stream id) and
// returns its outputs as join_stream_outputs puts them together. Errors: "WS connect: {}", "WS send: {}" (the
// begin message), "WS send chunk: {}", "WS send end: {}", "stream error:
// {worker's error}" (the worker's text unchanged but for the token's mask,
// cut to a few KiB; "stream error: result too large: ..." for an answer
// above the message limit; "stream error: {address}: no answer for ..." for
// a worker that stays silent), "stream closed without result",
// and those of the output download. A worker that refuses a message (one
// too large for its memory, or one that waited too long for it) closes the
// connection with a reason; whichever send or wait meets that close, the
// error is then "worker closed without result: {reason}". Pings and pongs
// never end a wait: the worker pongs unasked while chunks wait behind a long
// one or for its memory. The connection is dropped at the end, without a
// close frame.
Result<StreamResult> stream_on_worker(const WorkerEntry& worker, const SerializedPlan& plan,
                                     const std::vector<Value>& chunks, const WorkerCallOptions& options = {},
                                     const StreamOutputSeen& seen = {});

}  // namespace vorn::client
