// FrameGate: the layer between a WebSocket session's stream and its TCP
// stream, which reads every data message whole before the WebSocket stream
// sees any of it. Control frames (ping, pong, close, and frames of reserved
// opcodes, which the stream refuses) pass through as they arrive; a data
// message's frames are taken out of the stream, unmasked and put together
// here, and once its last frame is in, the stream reads an empty stand-in
// frame of the same kind in its place, after which the session takes the
// message itself (take_message). So the session learns a message's size
// and holds all of it before it sets aside anything for decoding it, and
// nothing of a message is ever in the stream's own buffers.
//
// Every data frame is judged at its head, before any of its payload is
// read: a 64-bit length with its top bit set (RFC 6455 wants it 0), reserved
// bits, a missing mask or frames out of sequence fail the connection with
// 1002; a frame that takes its message past the worker's message bound, or
// past what the worker's memory budget holds in all, with 1009. The
// WebSocket stream would otherwise wait for the announced bytes (2^63 of
// them, say) before it could tell.
//
// A message is kept in memory, however large, while the budget takes each
// frame's room in turn; one that would wait for room is set aside on disk
// from there as it arrives, holding nothing of the budget. So reading a
// message never waits for memory, and nothing it holds waits: the session
// waits for room (in line, see MemoryBudget) only for a whole message, once
// it knows what decoding it needs, and only with its bytes set aside.
//
// The gate stops reading at the end of each data message: it holds at most
// one, until the session has taken it (beside at most kReadBytes of unread
// bytes from the socket).
//
// A refused head's read completes with an error and refusal() says why; the
// session then sends the close frame itself (the WebSocket stream has
// failed) and nothing of the message is kept.
//
// A message holds the room of its frames from their heads on, so a peer
// that sends a head and stalls would hold it for good: the gate says when
// the message being read last had a byte of its own (last_progress), and
// the session cuts one that has had none for its idle limit (see
// MessageIdleWatch).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "incoming_message.hpp"
#include "vorn/server/memory_budget.hpp"

namespace vorn::server::detail {

// Why a connection is failed at a frame's head.
struct FrameRefusal {
    boost::beast::websocket::close_code code;
    std::string reason;
};

// The close reasons: at most 123 bytes each, as a close frame allows.
std::string message_bound_reason(std::uint64_t max_message);
// A message the whole budget could never hold.
std::string message_never_fits_reason(std::uint64_t needed, std::uint64_t capacity);
inline constexpr std::string_view kTopBitReason = "protocol error: a frame length with its most significant bit set";

class FrameGate {
public:
    using next_layer_type = boost::beast::tcp_stream;
    using executor_type = next_layer_type::executor_type;

    // With no room on disk, a message still grows in memory up to this size
    // when the budget has the room, whoever waits; a longer one is refused.
    static constexpr std::uint64_t kInMemoryBytes = std::uint64_t{16} << 20;
    // What one read from the socket takes at most.
    static constexpr std::size_t kReadBytes = std::size_t{64} << 10;

    FrameGate(boost::beast::tcp_stream&& stream, std::uint64_t max_message, std::shared_ptr<MemoryBudget> budget)
        : next_(std::move(stream)), max_message_(max_message), budget_(std::move(budget)) {}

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

    // The message whose stand-in the WebSocket stream has read; none when
    // there is none (or the gate has let go of it).
    std::optional<IncomingMessage> take_message();
    // A read of the WebSocket stream's is under way through the gate.
    bool reading() const { return reading_; }
    // Why the gate failed the connection, once it has.
    const std::optional<FrameRefusal>& refusal() const { return refusal_; }
    // Ends the read under way with operation_aborted; what the gate holds of
    // messages is let go of in that read's completion, or now when no read
    // is under way. The socket's writes would end too: only while none is
    // under way.
    void cancel_read();
    // Lets go at once of what the gate holds of messages, with a read under
    // way or not (that read touches none of it, and ends with
    // operation_aborted whenever it completes); no further message is read.
    // For a failing connection whose socket is still writing.
    void let_go();
    // While a data message is being read (not yet whole): when its last
    // frame head or payload byte came, moved on by the time the gate read
    // nothing meanwhile (the stream, say, writing a pong behind an answer):
    // its peer's silence is what counts. Nothing otherwise.
    std::optional<std::chrono::steady_clock::time_point> last_progress() const;

private:
    enum class Part : std::uint8_t { Head, Data, Pass };

    template <class Buffers>
    struct ReadOp {
        FrameGate* gate;
        Buffers buffers;
        bool started = false;
        bool readable = false;  // waiting for the socket to have bytes

        template <class Self>
        void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
            FrameGate& g = *gate;
            const bool initiating = !started;
            if (initiating) {
                started = true;
                g.reading_ = true;
                g.resume_clock();
            } else {
                if (!ec && g.cancelled_) ec = boost::asio::error::operation_aborted;
                if (ec) return finish(self, ec, 0, false);
                if (readable) {
                    // The socket has bytes: room to read them into.
                    readable = false;
                    g.scratch_ = std::make_unique<std::array<char, kReadBytes>>();
                    g.begin_ = g.end_ = 0;
                    return g.read_socket(self);
                }
                g.end_ += n;
            }
            if (g.cancelled_) return finish(self, boost::asio::error::operation_aborted, 0, initiating);
            if (g.outbox_.empty()) g.parse();
            if (g.refusal_) return finish(self, boost::asio::error::connection_aborted, 0, initiating);
            if (!g.outbox_.empty()) return finish(self, {}, g.deliver(buffers), initiating);
            // A message taken out but not yet handed over would be lost
            // under the next one: the stream reads its stand-in first.
            if (g.ready_) return finish(self, boost::asio::error::invalid_argument, 0, initiating);
            if (!g.scratch_) {
                // Between messages the gate keeps no room: an idle
                // connection holds none until its peer sends.
                readable = true;
                return g.next_.socket().async_wait(boost::asio::socket_base::wait_read, std::move(self));
            }
            g.read_socket(self);
        }

        // Completes the read; a completion from within the initiating call
        // is posted, as asynchronous operations must.
        template <class Self>
        void finish(Self& self, boost::beast::error_code ec, std::size_t n, bool initiating) {
            if (!initiating) return gate->finished(self, ec, n);
            boost::asio::post(gate->next_.get_executor(),
                              [self = std::move(self), g = gate, ec, n]() mutable { g->finished(self, ec, n); });
        }
    };

    template <class Self>
    void read_socket(Self& self) {
        if (end_ == kReadBytes) {
            std::memmove(scratch_->data(), scratch_->data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        next_.async_read_some(boost::asio::buffer(scratch_->data() + end_, kReadBytes - end_), std::move(self));
    }

    template <class Self>
    void finished(Self& self, boost::beast::error_code ec, std::size_t n) {
        reading_ = false;
        paused_at_ = std::chrono::steady_clock::now();
        // A cancelled or failed read lets go of what the gate held, a message
        // half read and its room in the budget included: nothing else uses it
        // now, and no further read will finish it. The session may live on a
        // long while (its work running), but the message never comes.
        if (cancelled_ || ec) forget();
        self.complete(ec, n);
    }

    // A read starts: the time since the last one ended is no silence of the
    // peer's (see last_progress).
    void resume_clock();
    // Parses the unread bytes up to the end of the next data message.
    void parse();
    void judge_head();
    // Makes room for `length` more bytes of the open message: in memory
    // when the budget takes it in turn, else on disk.
    void make_room(std::uint64_t length, bool last);
    void take_payload(char* bytes, std::size_t n);
    void end_data_frame();
    // Copies what is ready for the WebSocket stream into `buffers`.
    template <class Buffers>
    std::size_t deliver(const Buffers& buffers) {
        std::size_t copied = 0;
        for (const auto b : boost::beast::buffers_range_ref(buffers)) {
            const std::size_t k = std::min(b.size(), outbox_.size() - copied);
            std::memcpy(b.data(), outbox_.data() + copied, k);
            copied += k;
            if (copied == outbox_.size()) break;
        }
        outbox_.erase(0, copied);
        return copied;
    }
    void refuse(boost::beast::websocket::close_code code, std::string reason);
    void forget();

    boost::beast::tcp_stream next_;
    const std::uint64_t max_message_;
    const std::shared_ptr<MemoryBudget> budget_;

    // Owned by the gate alone. The socket read under way writes into
    // `scratch_` (which is only ever replaced between reads, never freed
    // under one); everything else is touched only between reads, on the
    // session's strand.
    std::unique_ptr<std::array<char, kReadBytes>> scratch_;
    std::size_t begin_ = 0;  // parsed up to here
    std::size_t end_ = 0;    // read up to here
    Part part_ = Part::Head;
    std::array<std::uint8_t, 14> head_{};
    std::size_t head_bytes_ = 0;
    std::uint64_t left_ = 0;  // payload bytes of the current frame still to come
    std::array<std::uint8_t, 4> key_{};
    std::size_t key_at_ = 0;
    bool fin_ = false;
    // The data message being read, or read whole (`ready_`) and waiting to
    // be taken.
    std::optional<IncomingMessage> message_;
    bool ready_ = false;
    std::chrono::steady_clock::time_point progress_{};
    std::chrono::steady_clock::time_point paused_at_{};
    // Bytes for the WebSocket stream: control frames as they came and
    // stand-ins for whole data messages.
    std::string outbox_;
    std::optional<FrameRefusal> refusal_;
    bool reading_ = false;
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
