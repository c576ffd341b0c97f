// A scripted HTTP server for client tests: listens on 127.0.0.1, port 0,
// answers each request with the test's handler (one request per connection,
// then closes) and records every request it saw. The destructor joins.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vorn::client::test {

struct SeenRequest {
    std::string method;
    std::string target;
    std::string content_type;
    std::string body;
    std::string expect;  // its "Expect" header, empty when none
};

struct CannedResponse {
    unsigned status = 200;
    std::string body;
    std::string location;     // a Location header when not empty
    std::string retry_after;  // a Retry-After header when not empty
};

class HttpTestServer {
public:
    using Handler = std::function<CannedResponse(const SeenRequest&)>;

    explicit HttpTestServer(Handler handler)
        : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}), handler_(std::move(handler)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] {
            while (!stopping_) serve_one();
        });
    }

    ~HttpTestServer() {
        stopping_ = true;
        boost::beast::error_code ignored;
        boost::asio::ip::tcp::socket knock(ioc_);
        knock.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ignored);
        thread_.join();
    }

    std::string base(const char* scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }
    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mu_);
        return seen_;
    }
    // How many answers have been written whole.
    std::size_t answered() const { return answered_; }

private:
    void serve_one() {
        namespace http = boost::beast::http;
        boost::beast::error_code ec;
        boost::asio::ip::tcp::socket socket(ioc_);
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        boost::beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.body_limit(boost::none);  // uploads reach tens of megabytes
        http::read_header(socket, buffer, parser, ec);
        if (ec) return;
        const std::string expect(parser.get()[http::field::expect]);
        // A client that asks before it sends its body is asked for it.
        if (boost::beast::iequals(expect, "100-continue")) {
            http::response<http::empty_body> go_on(http::status::continue_, 11);
            http::write(socket, go_on, ec);
            if (ec) return;
        }
        http::read(socket, buffer, parser, ec);
        if (ec) return;
        const auto& request = parser.get();
        SeenRequest seen{std::string(request.method_string()), std::string(request.target()),
                         std::string(request[http::field::content_type]), request.body(), expect};
        {
            std::lock_guard lock(mu_);
            seen_.push_back(seen);
        }
        const CannedResponse canned = handler_(seen);
        http::response<http::string_body> response(static_cast<http::status>(canned.status), 11);
        response.body() = canned.body;
        if (!canned.location.empty()) response.set(http::field::location, canned.location);
        if (!canned.retry_after.empty()) response.set(http::field::retry_after, canned.retry_after);
        response.keep_alive(false);
        response.prepare_payload();
        http::write(socket, response, ec);
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        ++answered_;
    }

    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    Handler handler_;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> answered_{0};
    mutable std::mutex mu_;
    std::vector<SeenRequest> seen_;
    std::thread thread_;
};

}  // namespace vorn::client::test
