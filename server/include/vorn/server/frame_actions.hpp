// What a WebSocket session does with one frame, apart from the socket: the
// replies it sends at once, or the blocking work (a plan, a status request, a
// job, a stream message) whose replies it sends once that work has run off the
// I/O threads. A text frame is one CoordinatorToWorker message, a binary
// frame one StreamMessage. Work that holds the worker (a plan, a stream
// start) is marked so, and the session queues it behind the worker instead of
// giving it a pool thread to wait on. What a plan or stream message holds
// until its work starts is one AcceptedWork, which the session lets go of
// when its connection ends first.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorn/protocol/plan_result.hpp"
#include "vorn/server/accepted_work.hpp"
#include "vorn/server/cancel_token.hpp"
#include "vorn/server/environment_preparation.hpp"
#include "vorn/server/memory_budget.hpp"
#include "vorn/server/reply.hpp"
#include "vorn/server/stream_table.hpp"

namespace vorn::server {

struct ServerState;

struct FrameAction {
    std::vector<Reply> replies;
    // When set, runs off the I/O threads; its replies are sent in order. The
    // token is cancelled when the connection closes before the replies are sent.
    std::move_only_function<std::vector<Reply>(const std::shared_ptr<CancelToken>&)> blocking;
    // `blocking` holds the worker: it runs in the worker's queue, one at a time.
    bool holds_worker = false;
    // End the process once the replies have been sent.
    bool shutdown = false;
    // `blocking` runs a stream's chunk or end: on the streams' own threads,
    // where one that never returns holds up no other kind of work.
    bool runs_stream = false;
    // A stream's chunk: announces it to the stream's child ahead of its turn
    // (see announce_chunk); false while its stream takes no announcement.
    // Called on the session's strand, before the frame's turn, in frame order.
    std::function<bool()> announce;
    // Work that holds the worker: runs off the I/O threads before it is
    // queued behind the worker (see environment_preparation).
    Preparation prepare;
    // A plan's or a stream message's: all it holds until `blocking` starts,
    // shared with `blocking`, which takes it then.
    std::shared_ptr<AcceptedWork> accepted;
};

// Both decode the frame where they are called (the session calls them off the
// I/O threads for large frames). A binary frame's stream message is handled
// as sent by `connection` (see StreamSender).
FrameAction text_frame_action(const std::shared_ptr<ServerState>& state, std::string text);
FrameAction binary_frame_action(const std::shared_ptr<ServerState>& state, std::string bytes,
                                StreamTable::ConnectionId connection = 0);

// Gives `action` the room its message held in the budget (`room`, emptied):
// its accepted work keeps it until that work's answer is written, and a
// stream message's answer sent at once (its stream's failure, which names
// the stream as the peer did) keeps it, resized to the answer, until
// written. An action with neither leaves it in `room`, for its caller to
// hold while the action's work runs.
void give_room(FrameAction& action, MemoryBudget::Reservation& room);

// The text of a plan's answer, or of a Failed answer saying it is too large
// when it would pass the client's message limit.
std::string plan_result_text(const std::string& worker_id, const std::string& plan_id, PlanResult result);

}  // namespace vorn::server
