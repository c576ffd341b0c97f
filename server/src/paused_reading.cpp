#include "paused_reading.hpp"

#include <utility>

#include "sessions.hpp"

namespace vorn::server::detail {

namespace beast = boost::beast;

namespace {

// While reading has paused, the socket is looked at this often for its peer
// having gone: a client killed with its frames queued frees its stream's
// children within a second.
constexpr auto kPausedWatchInterval = std::chrono::milliseconds(100);

}  // namespace

PausedReading::PausedReading(Stream& ws, std::chrono::steady_clock::duration heartbeat, Events events)
    : ws_(ws),
      heartbeat_(heartbeat),
      events_(std::move(events)),
      heartbeat_timer_(ws.get_executor()),
      watch_(ws.get_executor()) {}

// Reading has paused, so the client's pings go unanswered until it
// resumes: a pong of our own at each heartbeat tells the client that this
// side is alive.
void PausedReading::keep_client_waiting(const std::shared_ptr<void>& owner) {
    if (heartbeat_armed_ || heartbeat_ <= std::chrono::steady_clock::duration::zero()) return;
    heartbeat_armed_ = true;
    heartbeat_timer_.expires_after(heartbeat_);
    heartbeat_timer_.async_wait([this, owner](beast::error_code ec) {
        heartbeat_armed_ = false;
        if (ec || !events_.paused()) return;
        pong(owner);
        keep_client_waiting(owner);
    });
}

// An unsolicited pong, unless one is under way (or pongs are off).
void PausedReading::pong(const std::shared_ptr<void>& owner) {
    if (ponging_ || heartbeat_ <= std::chrono::steady_clock::duration::zero()) return;
    ponging_ = true;
    ws_.async_pong({}, [this, owner](beast::error_code) {
        ponging_ = false;
        events_.ponged();
    });
}

// Reading has paused, so no read reports the connection's end: the socket
// is looked at for a hang-up or an error (unread frames make a readiness
// wait ready at once, and reading them is what the pause avoids). While
// bytes wait unread, the client's end may wait behind them in its own
// system, which says nothing until something reaches it: a pong goes out,
// answered with a reset if it has gone. A client that has gone ends the
// session as a failed read does; a live one, however long its chunk runs,
// is never cut.
void PausedReading::watch_peer(const std::shared_ptr<void>& owner) {
    if (watching_ || !events_.paused()) return;
    watching_ = true;
    watch_.expires_after(kPausedWatchInterval);
    watch_.async_wait([this, owner](beast::error_code ec) {
        watching_ = false;
        if (ec || !events_.paused()) return;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        if (!peer_gone(socket.native_handle())) {
            if (socket.available(ec) > 0) pong(owner);
            return watch_peer(owner);
        }
        events_.gone();
    });
}

void PausedReading::stop() {
    heartbeat_timer_.cancel();
    watch_.cancel();
}

}  // namespace vorn::server::detail
