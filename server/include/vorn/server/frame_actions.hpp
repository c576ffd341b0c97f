// What a WebSocket session does with one frame, apart from the socket: the
// replies it sends at once, or the blocking work (a plan, a status request, a
// job, a stream message) whose replies it sends once that work has run on the
// blocking pool. A text frame is one CoordinatorToWorker message, a binary
// frame one StreamMessage.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorn::server {

struct ServerState;

struct Reply {
    bool binary = false;
    std::string payload;
};

struct FrameAction {
    std::vector<Reply> replies;
    // When set, runs off the I/O threads; its replies are sent in order.
    std::move_only_function<std::vector<Reply>()> blocking;
    // End the process once the replies have been sent.
    bool shutdown = false;
};

FrameAction text_frame_action(const std::shared_ptr<ServerState>& state, std::string text);
FrameAction binary_frame_action(const std::shared_ptr<ServerState>& state, std::string bytes);

}  // namespace vorn::server
