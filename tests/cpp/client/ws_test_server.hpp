// A scripted WebSocket server for client tests: listens on 127.0.0.1, port 0,
// accepts up to `connections` clients one after another on its own thread and
// runs the test's script on each (plain TCP or TLS). It records the request
// target of each upgrade. The destructor stops accepting and joins.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace vorn::client::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

using PlainWs = websocket::stream<tcp::socket>;
using SecureWs = websocket::stream<asio::ssl::stream<tcp::socket>>;

// What the request asked for, and how to answer it.
struct Upgrade {
    std::string target;
    // Set by the `decide` hook: a status other than 101 answers with that
    // status and `body` instead of upgrading (a refusal, or a plain HTTP route).
    http::status refuse_with = http::status::switching_protocols;
    std::string body;
};

// Reads on until the connection ends; true when a close frame came in. The
// close frame is noticed as it arrives, so a client that drops the connection
// without awaiting this side's answering close still counts.
template <class Ws>
bool read_until_close_frame(Ws& ws) {
    bool got_close = false;
    ws.control_callback([&got_close](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) got_close = true;
    });
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (!ec) {
        ws.read(buffer, ec);
        buffer.consume(buffer.size());
    }
    ws.control_callback();
    return got_close;
}

template <class Ws>
class BasicWsTestServer {
public:
    using Script = std::function<void(Ws&)>;
    using Decide = std::function<void(Upgrade&)>;

    explicit BasicWsTestServer(Script script, int connections = 1, asio::ssl::context* tls = nullptr,
                               Decide decide = {})
        : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          script_(std::move(script)),
          decide_(std::move(decide)),
          tls_(tls) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this, connections] {
            for (int i = 0; i < connections && !stopping_; ++i) serve_one();
        });
    }

    ~BasicWsTestServer() {
        stopping_ = true;
        // A blocked accept does not wake up when the acceptor closes: knock once.
        beast::error_code ignored;
        tcp::socket knock(ioc_);
        knock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
        thread_.join();
    }

    unsigned short port() const { return port_; }
    std::string url(const char* scheme = "ws", const char* host = "127.0.0.1") const {
        return std::string(scheme) + "://" + host + ":" + std::to_string(port_);
    }
    std::vector<std::string> targets() const {
        std::lock_guard lock(mu_);
        return targets_;
    }

private:
    void serve_one() {
        beast::error_code ec;
        tcp::socket socket(ioc_);
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        try {
            std::unique_ptr<Ws> ws;
            if constexpr (std::is_same_v<Ws, SecureWs>) {
                ws = std::make_unique<Ws>(std::move(socket), *tls_);
                ws->next_layer().handshake(asio::ssl::stream_base::server);
            } else {
                ws = std::make_unique<Ws>(std::move(socket));
            }
            beast::flat_buffer buffer;
            http::request<http::string_body> request;
            http::read(ws->next_layer(), buffer, request);
            Upgrade upgrade{std::string(request.target())};
            {
                std::lock_guard lock(mu_);
                targets_.push_back(upgrade.target);
            }
            if (decide_) decide_(upgrade);
            if (upgrade.refuse_with != http::status::switching_protocols) {
                http::response<http::string_body> refusal(upgrade.refuse_with, request.version());
                refusal.body() = upgrade.body;
                refusal.keep_alive(false);
                refusal.prepare_payload();
                http::write(ws->next_layer(), refusal);
                return;
            }
            ws->accept(request);
            script_(*ws);
        } catch (const std::exception&) {
            // The script's peer went away, or a TLS handshake was refused: both are
            // outcomes the tests look at from the client's side.
        }
    }

    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    Script script_;
    Decide decide_;
    asio::ssl::context* tls_;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    std::vector<std::string> targets_;
    std::thread thread_;
};

using WsTestServer = BasicWsTestServer<PlainWs>;
using SecureWsTestServer = BasicWsTestServer<SecureWs>;

}  // namespace vorn::client::test
