// The two kinds of connection session: HTTP (the routes and the upgrade check)
// and WebSocket (the frame loop). A connection starts as an HTTP session and
// becomes a WebSocket session when "/ws" upgrades it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server_context.hpp"

namespace vorn::server::detail {

// `limits` with the memory bounds it leaves to the server (0) filled in:
// the longest "/upload" body, a quarter of the worker's memory, and what
// bodies, messages and their decoding may hold at once, half of it. The
// worker's memory is what it announces (`announced_memory`, its
// capabilities' RAM) but never more than the machine's; 0: the machine's.
ConnectionLimits with_memory_bounds(ConnectionLimits limits, std::uint64_t announced_memory);
// A WebSocket message is held to the bound of an upload (limits as filled in).
std::size_t max_message_bytes(const ConnectionLimits& limits);

// The connection's peer has closed or reset it, or the socket has failed;
// unread data alone does not count. For a session that reads nothing while
// it waits, and so would not see its client go.
bool peer_gone(int fd);

// `socket` runs on a strand of its own.
void start_http_session(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> ctx);

// Answers the upgrade request and runs the frame loop until the connection
// ends; the connection's count comes along from its HTTP session.
void start_ws_session(boost::beast::tcp_stream stream, boost::beast::http::request<boost::beast::http::string_body> request,
                      SessionCount counted);

}  // namespace vorn::server::detail
