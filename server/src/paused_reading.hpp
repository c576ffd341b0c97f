// PausedReading: what a WebSocket session does while it reads nothing (its
// frames ahead are as many as it keeps, or a message waits for room). The
// client's pings go unanswered meanwhile, so a pong of its own goes out at
// each heartbeat (the protocol allows a pong nobody asked for); and no read
// would report the connection's end, so the socket is looked at for it.
//
// Everything here runs on the session's strand; the timers' and the pong's
// handlers hold the session (`owner`, which owns this) alive.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "frame_gate.hpp"

namespace vorn::server::detail {

class PausedReading {
public:
    using Stream = boost::beast::websocket::stream<FrameGate>;
    // What the session says and hears, on its strand: whether reading is
    // still paused (the connection open, no read under way); a pong's write
    // has ended (another write may start); the peer has gone.
    struct Events {
        std::function<bool()> paused;
        std::function<void()> ponged;
        std::function<void()> gone;
    };

    // `heartbeat`: how often a pong goes out; zero or less: never.
    PausedReading(Stream& ws, std::chrono::steady_clock::duration heartbeat, Events events);

    // Sends a pong at each heartbeat until reading resumes.
    void keep_client_waiting(const std::shared_ptr<void>& owner);
    // Looks at the socket for the peer having gone until reading resumes.
    void watch_peer(const std::shared_ptr<void>& owner);
    // A pong's write is under way: no other write may start.
    bool ponging() const { return ponging_; }
    // The connection has ended: the timers stop (a pong under way still
    // ends and says so).
    void stop();

private:
    void pong(const std::shared_ptr<void>& owner);

    Stream& ws_;
    const std::chrono::steady_clock::duration heartbeat_;
    const Events events_;
    boost::asio::steady_timer heartbeat_timer_;
    bool heartbeat_armed_ = false;
    bool ponging_ = false;
    boost::asio::steady_timer watch_;
    bool watching_ = false;
};

}  // namespace vorn::server::detail
