// One WebSocket connection: frames are handled strictly one after another.
// A frame's replies are queued and written one at a time; the next frame is
// read only when the queue is empty. Blocking work runs on the blocking pool
// and its replies are posted back to the session's strand.
#include <deque>
#include <tuple>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "sessions.hpp"
#include "vorn/server/frame_actions.hpp"

namespace vorn::server::detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;

namespace {

constexpr auto kHandshakeTime = std::chrono::seconds(30);
// Text frames up to this size are decoded on the I/O thread that read them.
constexpr std::size_t kDecodeInPlaceLimit = 64 * 1024;

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(beast::tcp_stream&& stream, http::request<http::string_body>&& request, std::shared_ptr<ServerContext> ctx)
        : ws_(std::move(stream)), ctx_(std::move(ctx)), request_(std::move(request)) {}

    void run() {
        beast::get_lowest_layer(ws_).expires_never();
        // No idle time-out and no pings of our own: an idle session stays open.
        ws_.set_option(websocket::stream_base::timeout{kHandshakeTime, websocket::stream_base::none(), false});
        ws_.read_message_max(0);  // no limit
        ws_.auto_fragment(false);
        ws_.async_accept(request_, beast::bind_front_handler(&WsSession::on_accept, shared_from_this()));
    }

private:
    websocket::stream<beast::tcp_stream> ws_;
    SessionCount ctx_;
    http::request<http::string_body> request_;
    beast::flat_buffer buffer_;
    std::deque<Reply> queue_;
    bool shutdown_after_ = false;

    void on_accept(beast::error_code ec) {
        request_ = {};
        if (ec) return;
        read();
    }

    void read() { ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::on_read, shared_from_this())); }

    void on_read(beast::error_code ec, std::size_t) {
        // A Close frame, a dropped connection or a receive error: after any of
        // them the connection yields no further frames, so the session ends.
        if (ec) return;
        const bool binary = ws_.got_binary();
        std::string data = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        if (!binary && data.size() <= kDecodeInPlaceLimit) {
            // Small control messages (pings above all) are decoded and, when
            // they need no blocking work, answered right here.
            FrameAction action;
            try {
                action = text_frame_action(ctx_->state, std::move(data));
            } catch (...) {
                return drop();
            }
            for (auto& r : action.replies) queue_.push_back(std::move(r));
            shutdown_after_ = action.shutdown;
            if (!action.blocking) return write_next();
            return off_thread([work = std::move(action.blocking)]() mutable {
                return std::pair(work(), false);
            });
        }
        // A large frame is decoded off the I/O threads too.
        off_thread([state = ctx_->state, binary, data = std::move(data)]() mutable {
            auto action = binary ? binary_frame_action(state, std::move(data))
                                 : text_frame_action(state, std::move(data));
            auto replies = std::move(action.replies);
            if (action.blocking) {
                for (auto& r : action.blocking()) replies.push_back(std::move(r));
            }
            return std::pair(std::move(replies), action.shutdown);
        });
    }

    // Runs `work` on the blocking pool; its replies (and whether to shut
    // down after them) come back to this session's strand.
    template <typename F>
    void off_thread(F work) {
        auto home = ws_.get_executor();
        net::post(ctx_->blocking, [self = shared_from_this(), home, work = std::move(work)]() mutable {
            std::vector<Reply> replies;
            bool shutdown = false;
            bool failed = false;
            try {
                std::tie(replies, shutdown) = work();
            } catch (...) {
                failed = true;
            }
            net::post(home, [self, replies = std::move(replies), shutdown, failed]() mutable {
                if (failed) return self->drop();
                for (auto& r : replies) self->queue_.push_back(std::move(r));
                self->shutdown_after_ = self->shutdown_after_ || shutdown;
                self->write_next();
            });
        });
    }

    void write_next() {
        if (queue_.empty()) {
            if (shutdown_after_) {
                shutdown_after_ = false;
                ctx_->on_shutdown();
            }
            return read();
        }
        ws_.binary(queue_.front().binary);
        ws_.async_write(net::buffer(queue_.front().payload),
                        beast::bind_front_handler(&WsSession::on_write, shared_from_this()));
    }

    void on_write(beast::error_code, std::size_t) {
        // A failed send is ignored: the next read finds the connection gone.
        queue_.pop_front();
        write_next();
    }

    // An unexpected failure ends this session only.
    void drop() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }
};

}  // namespace

void start_ws_session(beast::tcp_stream stream, http::request<http::string_body> request,
                      std::shared_ptr<ServerContext> ctx) {
    std::make_shared<WsSession>(std::move(stream), std::move(request), std::move(ctx))->run();
}

}  // namespace vorn::server::detail
