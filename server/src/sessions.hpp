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

// The longest "/upload" body the server takes (the limits' own, or a quarter
// of the machine's memory); a WebSocket message is held to the same bound.
std::uint64_t upload_limit(const ConnectionLimits& limits);
std::size_t max_message_bytes(const ConnectionLimits& limits);
// What bodies, messages and their decoding may hold at once (the limits'
// own, or half the machine's memory).
std::uint64_t memory_budget_bytes(const ConnectionLimits& limits);

// `socket` runs on a strand of its own.
void start_http_session(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> ctx);

// Answers the upgrade request and runs the frame loop until the connection
// ends; the connection's count comes along from its HTTP session.
void start_ws_session(boost::beast::tcp_stream stream, boost::beast::http::request<boost::beast::http::string_body> request,
                      SessionCount counted);

}  // namespace vorn::server::detail
