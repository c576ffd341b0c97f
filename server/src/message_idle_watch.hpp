// MessageIdleWatch: cuts a WebSocket message whose bytes stop coming. A
// message holds the room of its frames from their heads on (see FrameGate),
// so a peer that sends a head and stalls would hold that room, and every
// message waiting for it, for good. While the gate reads, the watch looks at
// when the message being read last had a byte; one that has had none for
// the idle limit is reported to the session, which fails the connection
// and lets the message's room go.
//
// Everything here runs on the session's strand; the timer's handler holds
// the session (`owner`, which owns the watch) alive.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "frame_gate.hpp"
#include "vorn/server/worker_server.hpp"

namespace vorn::server::detail {

// How long a message may go without a byte: the limits' own, but never more
// than half the time a message may wait for room. A message that began to
// wait for the room of one that stalls is then still waiting, not refused,
// when the stall is found and the room comes back.
std::chrono::steady_clock::duration message_idle_limit(const ConnectionLimits& limits);

// The close reason of a message cut for its idle limit.
std::string message_idle_reason(std::chrono::steady_clock::duration limit);

class MessageIdleWatch {
public:
    // `reading`: whether the session's read of a message is still under
    // way (the gate may pause within it); `stalled`: the message has had no
    // byte for the limit (why).
    MessageIdleWatch(FrameGate& gate, std::chrono::steady_clock::duration limit, std::function<bool()> reading,
                     std::function<void(const std::string&)> stalled);

    // Watches from now until the session's read has ended. A no-op while
    // it watches.
    void start(const std::shared_ptr<void>& owner);
    // The connection has ended: nothing is watched any more.
    void stop();

private:
    FrameGate& gate_;
    const std::chrono::steady_clock::duration limit_;
    const std::function<bool()> reading_;
    const std::function<void(const std::string&)> stalled_;
    boost::asio::steady_timer timer_;
    bool watching_ = false;
    bool stopped_ = false;
};

}  // namespace vorn::server::detail
