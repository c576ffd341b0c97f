// A stream layer under a client WebSocket that refuses any incoming frame
// whose payload is longer than a limit, and any message whose frames add up
// to more than another. Beast bounds whole messages itself, but its refusal
// may end as the error of the close frame it then tries to send; this layer
// watches the bytes on their way up (first the HTTP upgrade answer, up to its
// blank line, then frame headers and payloads), fails the read that brings
// the header of a frame that is too long, and remembers that it did. It also counts the writes
// that went down, so that a close frame is known to have left, and the bytes
// that came up, so that a waiting client knows its peer is still there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace vorn::client::detail {

// Follows the byte stream of a client connection from the first byte of the
// upgrade answer on; `feed` answers false once a frame header announced more
// than `limit` payload bytes, or a data frame took its message past
// `message_limit`.
class FrameScanner {
public:
    explicit FrameScanner(std::uint64_t limit, std::uint64_t message_limit = UINT64_MAX)
        : limit_(limit), message_limit_(message_limit) {}

    bool feed(const std::uint8_t* p, std::size_t n);

private:
    enum class Stage { HttpHead, Header, Payload };
    Stage stage_ = Stage::HttpHead;
    std::uint64_t limit_;
    std::uint64_t message_limit_;
    std::uint64_t message_bytes_ = 0;  // payload of the data message being read
    std::uint32_t head_match_ = 0;      // bytes of "\r\n\r\n" matched so far
    std::array<std::uint8_t, 14> header_{};
    std::size_t header_len_ = 0;
    std::uint64_t payload_left_ = 0;
};

template <class Next>
class FrameLimitStream {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    template <class... Args>
    explicit FrameLimitStream(std::uint64_t limit, std::uint64_t message_limit, Args&&... args)
        : next_(std::forward<Args>(args)...), scanner_(limit, message_limit) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    template <class MutableBuffers, class Handler>
    void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        next_.async_read_some(buffers, [this, buffers, h = std::forward<Handler>(handler)](
                                           boost::beast::error_code ec, std::size_t n) mutable {
            bytes_read_ += n;
            if (over_limit_ || !scan(buffers, n)) {
                over_limit_ = true;
                ec = boost::beast::websocket::error::message_too_big;
            }
            std::move(h)(ec, n);
        });
    }

    template <class ConstBuffers, class Handler>
    void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        next_.async_write_some(buffers, [this, h = std::forward<Handler>(handler)](boost::beast::error_code ec,
                                                                                 std::size_t n) mutable {
            ++writes_done_;
            std::move(h)(ec, n);
        });
    }

    // Writes to the layer below that have completed, so far.
    std::uint64_t writes_done() const noexcept { return writes_done_; }
    // Bytes received from the layer below, so far (control frames included).
    std::uint64_t bytes_read() const noexcept { return bytes_read_; }
    // Whether an incoming frame or message passed the limits.
    bool over_limit() const noexcept { return over_limit_; }

private:
    template <class MutableBuffers>
    bool scan(const MutableBuffers& buffers, std::size_t n) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::mutable_buffer b = *it;
            const std::size_t take = b.size() < n ? b.size() : n;
            if (!scanner_.feed(static_cast<const std::uint8_t*>(b.data()), take)) return false;
            n -= take;
        }
        return true;
    }

    Next next_;
    FrameScanner scanner_;
    std::uint64_t writes_done_ = 0;
    std::uint64_t bytes_read_ = 0;
    bool over_limit_ = false;
};

// Closing the WebSocket tears down the layer below.
template <class Next>
void teardown(boost::beast::role_type role, FrameLimitStream<Next>& s, boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, FrameLimitStream<Next>& s, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace vorn::client::detail
