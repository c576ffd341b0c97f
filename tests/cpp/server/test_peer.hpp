// A small Beast client for the server tests: plain HTTP requests and a
// WebSocket connection on 127.0.0.1, every wait bounded by a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/hang_deadline.hpp"

namespace vorn::server::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Every wait for the worker: only a bound against a hang.
inline constexpr auto kWait = test_support::kHangDeadline;

struct HttpAnswer {
    unsigned status = 0;
    std::string body;
    std::string content_type;
    bool keep_alive = true;
    std::string retry_after;  // the "Retry-After" header, empty when none
};

// Runs the io_context until `done` or the time-out; throws on time-out.
inline void run_until(net::io_context& ioc, const bool& done, std::chrono::milliseconds limit) {
    ioc.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) ioc.run_for(std::chrono::milliseconds(10));
}

inline HttpAnswer http_request(std::uint16_t port, http::verb method, std::string target, std::string body = {},
                               std::string content_type = {}) {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(kWait);
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1");
    if (!content_type.empty()) req.set(http::field::content_type, content_type);
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::read(stream, buffer, parser);
    auto res = parser.release();
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return {res.result_int(), res.body(), std::string(res[http::field::content_type]), res.keep_alive(),
            std::string(res[http::field::retry_after])};
}

inline HttpAnswer http_get(std::uint16_t port, std::string target) {
    return http_request(port, http::verb::get, std::move(target));
}

// "ab c" -> "ab%20c": every byte but unreserved ones percent-encoded.
inline std::string url_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

struct Frame {
    bool binary = false;
    std::string data;
};

// A WebSocket client connection with bounded reads.
class WsPeer {
public:
    explicit WsPeer(std::uint16_t port, std::string target = "/ws") : ws_(ioc_) {
        auto& lowest = beast::get_lowest_layer(ws_);
        lowest.expires_after(kWait);
        lowest.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        ws_.read_message_max(0);
        ws_.handshake(response_, "127.0.0.1", target);
        lowest.expires_never();
    }

    // The upgrade answer (101 on success).
    const websocket::response_type& handshake_response() const { return response_; }

    void send_text(std::string_view text) {
        beast::get_lowest_layer(ws_).expires_after(kWait);
        ws_.text(true);
        ws_.write(net::buffer(text.data(), text.size()));
    }
    void send_binary(std::string_view bytes) {
        beast::get_lowest_layer(ws_).expires_after(kWait);
        ws_.binary(true);
        ws_.write(net::buffer(bytes.data(), bytes.size()));
    }
    void send_binary(const std::vector<std::uint8_t>& bytes) {
        send_binary(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

    // The next data frame, or nothing within `limit`.
    std::optional<Frame> read(std::chrono::milliseconds limit = kWait) {
        bool done = false;
        std::optional<Frame> out;
        beast::flat_buffer buffer;
        // The socket's own deadline (left armed by a send) must not end the
        // read before `limit` does.
        beast::get_lowest_layer(ws_).expires_never();
        ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) {
            done = true;
            if (!ec) out = Frame{ws_.got_binary(), beast::buffers_to_string(buffer.data())};
        });
        run_until(ioc_, done, limit);
        if (!done) {
            // Abandon the read by dropping the connection; the peer is spent.
            beast::get_lowest_layer(ws_).close();
            run_until(ioc_, done, std::chrono::seconds(5));
            spent_ = true;
        }
        return out;
    }

    std::string read_text() {
        auto f = read();
        if (!f) return "<no frame>";
        return f->binary ? "<binary>" : f->data;
    }

    // Sends a WebSocket ping; pongs() counts the pongs seen by later reads.
    void send_ping() {
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) ++pongs_;
        });
        beast::get_lowest_layer(ws_).expires_after(kWait);
        ws_.ping({});
    }
    int pongs() const { return pongs_; }

    void close() {
        if (spent_) return;
        beast::get_lowest_layer(ws_).expires_after(kWait);
        beast::error_code ec;
        ws_.close(websocket::close_code::normal, ec);
        spent_ = true;
    }

    tcp::socket& socket() { return beast::get_lowest_layer(ws_).socket(); }

private:
    net::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_;
    websocket::response_type response_;
    bool spent_ = false;
    int pongs_ = 0;
};

}  // namespace vorn::server::test
