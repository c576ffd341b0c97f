// FrameGate: the layer between a WebSocket session's stream and its TCP
// stream. Every frame the client sends is judged at its head, before any of
// its payload is read: a 64-bit length with its top bit set (RFC 6455 wants
// it 0) fails the connection with 1002, and a frame that takes its message
// past the worker's message bound, or past what the worker's memory budget
// could ever hold, with 1009. The WebSocket stream would otherwise wait for
// the announced bytes (2^63 of them, say) before it could tell.
//
// The gate also sets memory aside for each message as its heads arrive,
// twice the announced bytes: a message is held as it is read and, for a
// moment, as it is copied out of the read buffer. A message whose first
// frame the budget cannot take now pauses reading (the rest of the stream
// stays unread) until it can; one that already holds memory and cannot take
// its next frame is refused with 1009, since waiting while holding could
// wait forever on others doing the same. While reading pauses, the socket
// is looked at for its peer having gone, which ends the paused read.
//
// A refused head's read completes with an error and refusal() says why; the
// session then sends the close frame itself (the WebSocket stream has
// failed) and nothing of the frame is kept.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "vorn/server/memory_budget.hpp"

namespace vorn::server::detail {

// Why a connection is failed at a frame's head.
struct FrameRefusal {
    boost::beast::websocket::close_code code;
    std::string reason;
};

// The close reasons: at most 123 bytes each, as a close frame allows.
std::string message_bound_reason(std::uint64_t max_message);
std::string message_memory_reason(std::uint64_t needed, std::uint64_t free);
inline constexpr std::string_view kTopBitReason = "protocol error: a frame length with its most significant bit set";

// The connection's peer has closed or reset it, or the socket has failed;
// unread data alone does not count.
bool peer_gone(int fd);

class FrameGate {
public:
    using next_layer_type = boost::beast::tcp_stream;
    using executor_type = next_layer_type::executor_type;

    // While reading pauses, the budget and the peer are looked at this often.
    static constexpr auto kPauseCheck = std::chrono::milliseconds(25);

    FrameGate(boost::beast::tcp_stream&& stream, std::uint64_t max_message, std::shared_ptr<MemoryBudget> budget)
        : next_(std::move(stream)),
          max_message_(max_message),
          budget_(std::move(budget)),
          pause_(next_.get_executor()) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }
    const next_layer_type& next_layer() const noexcept { return next_; }

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return boost::asio::async_compose<ReadToken, void(boost::beast::error_code, std::size_t)>(
            ReadOp<MutableBufferSequence>{this, buffers}, token, next_);
    }
    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return next_.async_write_some(buffers, std::forward<WriteToken>(token));
    }

    // The memory set aside for the oldest message whose heads have all been
    // read, taken when the stream has read that message whole. Its bytes
    // are here by then: what the budget could not take of them is forgiven.
    MemoryBudget::Reservation take_message();
    // Why the gate failed the connection, once it has.
    const std::optional<FrameRefusal>& refusal() const { return refusal_; }
    // Drops what was set aside for messages not taken (the connection ends).
    void forget_messages() { messages_.clear(); }
    // Ends the read under way, paused or not, with operation_aborted. The
    // socket's writes would end too: only while none is under way.
    void cancel_read() {
        cancelled_ = true;
        pause_.cancel();
        next_.cancel();
    }

private:
    struct Message {
        MemoryBudget::Reservation held;
        std::uint64_t announced = 0;  // payload bytes of its heads so far
        std::uint64_t owed = 0;       // set aside once the budget can take it
        bool complete = false;        // its final head has been read
    };

    template <class Buffers>
    struct ReadOp {
        enum class Step : std::uint8_t { Settle, Read };
        FrameGate* gate;
        Buffers buffers;
        Step step = Step::Settle;
        bool waited = false;

        // Completes without reading; never from within the initiating call.
        template <class Self>
        void end(Self& self, boost::beast::error_code ec) {
            if (waited) return self.complete(ec, 0);
            boost::asio::post(gate->next_.get_executor(),
                              [self = std::move(self), ec]() mutable { self.complete(ec, 0); });
        }

        template <class Self>
        void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
            FrameGate& g = *gate;
            if (step == Step::Read) {
                if (!ec) {
                    std::size_t left = n;
                    for (const auto b : boost::beast::buffers_range_ref(buffers)) {
                        const std::size_t k = std::min(left, b.size());
                        g.look_at(static_cast<const std::uint8_t*>(b.data()), k);
                        left -= k;
                        if (left == 0 || g.refusal_) break;
                    }
                }
                if (g.refusal_) return self.complete(boost::asio::error::connection_aborted, 0);
                return self.complete(ec, n);
            }
            // A paused read waits here; the timer's error (the gate going)
            // ends it.
            if (ec) return self.complete(ec, 0);
            if (g.refusal_) return end(self, boost::asio::error::connection_aborted);
            if (g.cancelled_) return end(self, boost::asio::error::operation_aborted);
            if (!g.settle()) {
                if (peer_gone(g.next_.socket().native_handle())) return end(self, boost::asio::error::eof);
                waited = true;
                g.pause_.expires_after(kPauseCheck);
                return g.pause_.async_wait(std::move(self));
            }
            step = Step::Read;
            g.next_.async_read_some(buffers, std::move(self));
        }
    };

    // Judges the heads in bytes just read.
    void look_at(const std::uint8_t* bytes, std::size_t n);
    void judge_head();
    // Sets aside what the heads read so far announced; false while the
    // budget cannot take it.
    bool settle();
    void refuse(boost::beast::websocket::close_code code, std::string reason);

    boost::beast::tcp_stream next_;
    const std::uint64_t max_message_;
    const std::shared_ptr<MemoryBudget> budget_;
    boost::asio::steady_timer pause_;

    // The head being read (at most 14 bytes), then its payload to pass over.
    std::array<std::uint8_t, 14> head_{};
    std::size_t head_bytes_ = 0;
    std::uint64_t payload_left_ = 0;
    // Messages whose heads have been read and that the session has not
    // taken yet, oldest first; only the last may still be incomplete.
    std::deque<Message> messages_;
    std::optional<FrameRefusal> refusal_;
    bool cancelled_ = false;
};

// The WebSocket stream's teardown goes to the TCP stream below the gate.
void teardown(boost::beast::role_type role, FrameGate& gate, boost::beast::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, FrameGate& gate, TeardownHandler&& handler) {
    using boost::beast::async_teardown;
    async_teardown(role, gate.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace vorn::server::detail
