// FailedClose: how a WebSocket connection that has failed ends. Its close
// frame (code and reason) is written below the stream, which has failed or
// is given up, once no other write of the stream is under way; then what the
// peer still sends is read off and dropped until it closes, so that it reads
// the close frame before the connection goes (or the handshake's deadline).
//
// Who owns what: the close frame's write owns the frame (set once, never
// changed) and each drain read the drain buffer (made before the first,
// never replaced). Everything here runs on the session's strand; the
// handlers hold the session (`owner`, which owns this) alive.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "frame_gate.hpp"

namespace vorn::server::detail {

// Shuts a connection's socket down and closes it, whatever is under way on it.
void close_socket(boost::beast::tcp_stream& stream);

class FailedClose {
public:
    using Stream = boost::beast::websocket::stream<FrameGate>;

    // `deadline`: how long the close frame and the peer's end may take.
    FailedClose(Stream& ws, std::chrono::steady_clock::duration deadline) : ws_(ws), deadline_(deadline) {}

    // The connection has failed with `code` and `reason` (cut to the 123
    // bytes a close frame has room for); false when it had already.
    bool fail(boost::beast::websocket::close_code code, std::string_view reason);
    bool failed() const { return frame_.has_value(); }
    // Writes the close frame, once the connection has failed, unless it is
    // written already; the caller sees that no other write is under way.
    // The read waiting for the next frame is cancelled first (the gate lets
    // go of what it held in that read's completion).
    void send(const std::shared_ptr<void>& owner);

private:
    void drain(const std::shared_ptr<void>& owner);

    Stream& ws_;
    const std::chrono::steady_clock::duration deadline_;
    std::optional<std::string> frame_;
    bool sent_ = false;
    std::unique_ptr<std::array<char, 4096>> drained_;
};

}  // namespace vorn::server::detail
