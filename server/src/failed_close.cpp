#include "failed_close.hpp"

#include <cstdint>
#include <utility>

#include <boost/asio/write.hpp>

namespace vorn::server::detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;

namespace {

// A server's close frame (unmasked) with `code` and `reason`, cut to the
// 123 bytes a close frame has room for.
std::string close_frame(websocket::close_code code, std::string_view reason) {
    reason = reason.substr(0, 123);
    std::string frame;
    frame.push_back(static_cast<char>(0x88));
    frame.push_back(static_cast<char>(2 + reason.size()));
    frame.push_back(static_cast<char>(static_cast<std::uint16_t>(code) >> 8));
    frame.push_back(static_cast<char>(static_cast<std::uint16_t>(code) & 0xff));
    frame.append(reason);
    return frame;
}

}  // namespace

void close_socket(beast::tcp_stream& stream) {
    beast::error_code ignored;
    auto& socket = stream.socket();
    socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

bool FailedClose::fail(websocket::close_code code, std::string_view reason) {
    if (frame_) return false;
    frame_ = close_frame(code, reason);
    return true;
}

void FailedClose::send(const std::shared_ptr<void>& owner) {
    if (!frame_ || sent_) return;
    sent_ = true;
    auto& stream = beast::get_lowest_layer(ws_);
    ws_.next_layer().cancel_read();
    stream.expires_after(deadline_);
    net::async_write(stream, net::buffer(*frame_), [this, owner](beast::error_code ec, std::size_t) {
        auto& stream = beast::get_lowest_layer(ws_);
        if (ec) return close_socket(stream);
        stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
        drained_ = std::make_unique<std::array<char, 4096>>();
        drain(owner);
    });
}

// What the peer sends after the close frame is read and dropped until it
// closes, so that it reads the close frame before the connection goes.
void FailedClose::drain(const std::shared_ptr<void>& owner) {
    beast::get_lowest_layer(ws_).async_read_some(net::buffer(*drained_),
                                                 [this, owner](beast::error_code ec, std::size_t) {
                                                     if (ec) return close_socket(beast::get_lowest_layer(ws_));
                                                     drain(owner);
                                                 });
}

}  // namespace vorn::server::detail
