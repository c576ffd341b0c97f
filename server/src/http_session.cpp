// One HTTP connection: reads a request head, decides what the route needs,
// reads the body, answers (blocking routes from the blocking pool), and reads
// the next request while the connection is kept alive.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "sessions.hpp"
#include "vorn/server/auth_token.hpp"
#include "vorn/server/query_params.hpp"
#include "vorn/server/routes.hpp"

namespace vorn::server::detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// A refused request's unread body: at most this much is read and discarded
// (so the peer can read the refusal before the connection closes), within
// this time.
constexpr std::size_t kDrainLimit = std::size_t{1} << 20;
constexpr auto kDrainTime = std::chrono::seconds(5);
constexpr std::uint32_t kHeaderLimit = std::uint32_t{1} << 20;
// A body is read in blocks of this size (the parser asks for no more than
// its buffer's free room, 512 bytes after a head: ~37,000 reads for an
// upload of 1,000,000 floats); the room is given back once the body is in.
constexpr std::size_t kBodyReadBlock = std::size_t{64} << 10;

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view query_of(std::string_view target) {
    const auto q = target.find('?');
    return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

bool is_route(std::string_view path) {
    return path == "/health" || path == "/info" || path == "/upload" || path == "/download" || path == "/ws";
}

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket&& socket, std::shared_ptr<ServerContext> ctx)
        : stream_(std::move(socket)), ctx_(std::move(ctx)) {}

    void run() {
        net::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpSession::read_head, shared_from_this()));
    }

private:
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    SessionCount ctx_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::string_body>> response_;
    http::response<http::empty_body> continue_;
    std::array<char, 16384> scratch_{};
    std::size_t drained_ = 0;
    bool drain_after_write_ = false;

    void read_head() {
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(boost::none);
        http::async_read_header(stream_, buffer_, *parser_,
                                beast::bind_front_handler(&HttpSession::on_head, shared_from_this()));
    }

    void on_head(beast::error_code ec, std::size_t) {
        if (ec) return close();
        const auto& req = parser_->get();
        const std::string_view target(req.target().data(), req.target().size());
        if (req.method() == http::verb::post && path_of(target) == "/upload") {
            // The token is checked from the head, so an unauthenticated peer
            // never makes the worker buffer a body.
            auto params = parse_ws_params(query_of(target));
            if (!params) return refuse(RouteAnswer{400, std::string(kTextContentType), params.error()}, true);
            if (!token_accepted(ctx_->state->auth_token, params->token)) {
                return refuse(RouteAnswer::status_only(401), true);
            }
            if (beast::iequals(req[http::field::expect], "100-continue")) {
                continue_ = http::response<http::empty_body>(http::status::continue_, req.version());
                return http::async_write(stream_, continue_, [self = shared_from_this()](beast::error_code e, std::size_t) {
                    if (e) return self->close();
                    self->read_body();
                });
            }
        }
        read_body();
    }

    void read_body() {
        if (!parser_->is_done()) buffer_.reserve(kBodyReadBlock);
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&HttpSession::on_request, shared_from_this()));
    }

    void on_request(beast::error_code ec, std::size_t) {
        if (ec) return close();
        if (buffer_.capacity() >= kBodyReadBlock) buffer_.shrink_to_fit();
        handle(parser_->release());
    }

    void handle(http::request<http::string_body> req) {
        const std::string target(req.target());
        const auto path = path_of(target);
        const bool keep = req.keep_alive();
        const auto version = req.version();
        const auto method = req.method();
        auto& state = ctx_->state;

        if (path == "/health" && method == http::verb::get) return send(health_answer(), keep, version);
        if (path == "/info" && method == http::verb::get) {
            return blocking([state] { return info_answer(*state); }, keep, version);
        }
        if (path == "/upload" && method == http::verb::post) {
            return blocking([state, body = std::move(req.body())] { return upload_answer(*state, body); }, keep,
                            version);
        }
        if (path == "/download" && method == http::verb::get) {
            auto params = parse_download_params(query_of(target));
            if (!params) return send(RouteAnswer{400, std::string(kTextContentType), params.error()}, keep, version);
            if (!token_accepted(state->auth_token, params->token)) {
                return refuse(RouteAnswer::status_only(401), false, version);
            }
            return blocking([state, ref = std::move(params->ref)] { return download_answer(*state, ref); }, keep,
                            version);
        }
        if (path == "/ws" && method == http::verb::get) {
            if (!beast::websocket::is_upgrade(req)) {
                return send(RouteAnswer{400, std::string(kTextContentType), "not a WebSocket upgrade request"}, keep,
                            version);
            }
            auto params = parse_ws_params(query_of(target));
            if (!params) return send(RouteAnswer{400, std::string(kTextContentType), params.error()}, keep, version);
            if (!token_accepted(state->auth_token, params->token)) {
                return refuse(RouteAnswer::status_only(401), false, version);
            }
            return start_ws_session(std::move(stream_), std::move(req), ctx_.shared());
        }
        send(RouteAnswer::status_only(is_route(path) ? 405 : 404), keep, version);
    }

    template <typename F>
    void blocking(F work, bool keep, unsigned version) {
        auto home = stream_.get_executor();
        net::post(ctx_->blocking, [self = shared_from_this(), home, work = std::move(work), keep, version]() mutable {
            RouteAnswer answer;
            try {
                answer = work();
            } catch (...) {
                answer = RouteAnswer::status_only(500);
            }
            net::post(home, [self, answer = std::move(answer), keep, version]() mutable {
                self->send(std::move(answer), keep, version);
            });
        });
    }

    void send(RouteAnswer answer, bool keep, unsigned version) {
        response_.emplace(static_cast<http::status>(answer.status), version);
        if (!answer.content_type.empty()) response_->set(http::field::content_type, answer.content_type);
        response_->body() = std::move(answer.body);
        response_->keep_alive(keep);
        response_->prepare_payload();
        http::async_write(stream_, *response_, beast::bind_front_handler(&HttpSession::on_write, shared_from_this()));
    }

    // Answers and closes; with `body_unread`, first reads off part of the body.
    void refuse(RouteAnswer answer, bool body_unread, unsigned version = 11) {
        if (body_unread) version = parser_->get().version();
        drain_after_write_ = body_unread;
        send(std::move(answer), false, version);
    }

    void on_write(beast::error_code ec, std::size_t) {
        if (ec) return close();
        if (!response_->keep_alive()) {
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
            if (drain_after_write_) return drain();
            return close();
        }
        response_.reset();
        read_head();
    }

    void drain() {
        drained_ = buffer_.size();
        buffer_.consume(buffer_.size());
        stream_.expires_after(kDrainTime);
        drain_more();
    }

    void drain_more() {
        if (drained_ >= kDrainLimit) return close();
        stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->drained_ += n;
            if (ec) return self->close();
            self->drain_more();
        });
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }
};

}  // namespace

void start_http_session(tcp::socket socket, std::shared_ptr<ServerContext> ctx) {
    std::make_shared<HttpSession>(std::move(socket), std::move(ctx))->run();
}

}  // namespace vorn::server::detail
