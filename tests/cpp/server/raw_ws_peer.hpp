// A WebSocket client on a plain TCP connection that writes frames and frame
// heads of its own choosing (lengths no WebSocket library would send, heads
// whose payload never follows) and reads the worker's frames as they come.
// Every wait is bounded.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "test_peer.hpp"

namespace vorn::server::test {

inline constexpr std::uint8_t kTextOpcode = 0x1;
inline constexpr std::uint8_t kBinaryOpcode = 0x2;
inline constexpr std::uint8_t kContinuationOpcode = 0x0;
inline constexpr std::uint8_t kCloseOpcode = 0x8;
inline constexpr std::uint8_t kPongOpcode = 0xA;

// A frame from the worker (unmasked).
struct RawFrame {
    std::uint8_t opcode = 0;
    bool fin = false;
    std::string payload;
    // A close frame's code and reason.
    unsigned close_code() const {
        if (payload.size() < 2) return 0;
        return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
    }
    std::string close_reason() const { return payload.size() > 2 ? payload.substr(2) : std::string(); }
};

class RawWsPeer {
public:
    // `receive_buffer`, when not 0, fixes the socket's receive buffer at
    // that size (the system then grows it no further): what the worker sends
    // beyond it and its own send buffer waits in its write until we read.
    explicit RawWsPeer(std::uint16_t port, int receive_buffer = 0) : stream_(ioc_) {
        stream_.expires_after(kWait);
        if (receive_buffer > 0) {
            stream_.socket().open(tcp::v4());
            stream_.socket().set_option(net::socket_base::receive_buffer_size(receive_buffer));
        }
        stream_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        const std::string upgrade =
            "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        net::write(stream_, net::buffer(upgrade));
        http::response_parser<http::empty_body> answer;
        beast::error_code ec;
        http::read_header(stream_, buffer_, answer, ec);
        upgraded_ = !ec && answer.get().result() == http::status::switching_protocols;
    }

    bool upgraded() const { return upgraded_; }

    // A frame head as a client writes it (masked, with an all-zero key, so
    // the payload goes as it is); `wide` forces the 64-bit length form.
    static std::string head(std::uint8_t opcode, bool fin, std::uint64_t length, bool wide = false) {
        std::string h;
        h.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
        if (length < 126 && !wide) {
            h.push_back(static_cast<char>(0x80 | length));
        } else if (length < 65536 && !wide) {
            h.push_back(static_cast<char>(0x80 | 126));
            h.push_back(static_cast<char>(length >> 8));
            h.push_back(static_cast<char>(length & 0xff));
        } else {
            h.push_back(static_cast<char>(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>((length >> shift) & 0xff));
        }
        h.append(4, '\0');
        return h;
    }

    // False once the worker has closed the connection.
    bool send(std::string_view bytes) {
        beast::error_code ec;
        stream_.expires_after(kWait);
        net::write(stream_, net::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }
    bool send_frame(std::uint8_t opcode, bool fin, std::string_view payload) {
        return send(head(opcode, fin, payload.size()) + std::string(payload));
    }

    // Writes `frame` over and over without waiting (the last time perhaps in
    // part) until the connection has taken nothing for `quiet`: once the
    // worker reads no more, its receive buffer and ours fill, and what was
    // written last waits unsent here. False once the worker has closed it.
    bool fill(std::string_view frame, std::chrono::milliseconds quiet) {
        const int fd = stream_.socket().native_handle();
        std::size_t at = 0;
        for (;;) {
            const ssize_t n = ::send(fd, frame.data() + at, frame.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                at = (at + static_cast<std::size_t>(n)) % frame.size();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(quiet.count())) == 0) return true;
            if ((p.revents & (POLLERR | POLLHUP)) != 0) return false;
        }
    }

    // The worker's next frame, or nothing within `limit` (or once it has
    // closed the connection). The worker's own pongs (empty, sent unasked
    // while its reading is paused with bytes waiting) are signs of life, no
    // answer to anything: they are skipped.
    std::optional<RawFrame> read(std::chrono::steady_clock::duration limit = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto f = read_frame(deadline - std::chrono::steady_clock::now());
            if (!f || f->opcode != kPongOpcode || !f->payload.empty()) return f;
        }
    }

    // The next frame as it comes, whatever it is.
    std::optional<RawFrame> read_frame(std::chrono::steady_clock::duration limit) {
        beast::error_code ec;
        stream_.expires_after(limit);
        auto need = [&](std::size_t n) {
            while (buffer_.size() < n) {
                const std::size_t room = std::max<std::size_t>(n - buffer_.size(), 4096);
                const std::size_t got = stream_.read_some(buffer_.prepare(room), ec);
                buffer_.commit(got);
                if (ec) return buffer_.size() >= n;
            }
            return true;
        };
        auto byte = [&](std::size_t i) {
            return static_cast<unsigned char>(static_cast<const char*>(buffer_.data().data())[i]);
        };
        if (!need(2)) return std::nullopt;
        RawFrame f;
        f.opcode = byte(0) & 0x0f;
        f.fin = (byte(0) & 0x80) != 0;
        std::uint64_t length = byte(1) & 0x7f;
        std::size_t at = 2;
        const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (!need(at + extra)) return std::nullopt;
        if (extra) {
            length = 0;
            for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | byte(at + i);
            at += extra;
        }
        if (!need(at + length)) return std::nullopt;
        f.payload.assign(static_cast<const char*>(buffer_.data().data()) + at, length);
        buffer_.consume(at + length);
        return f;
    }

    // Reads up to `most` bytes of what has come (kept for the frames read
    // later), waiting at most `limit` for any: the worker's write moves on,
    // as by a slow reader.
    void take_some(std::size_t most, std::chrono::milliseconds limit) {
        pollfd p{stream_.socket().native_handle(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return;
        beast::error_code ec;
        buffer_.commit(stream_.socket().read_some(buffer_.prepare(most), ec));
    }

    // Whether the worker sends anything within `limit`; nothing is read.
    bool sends_within(std::chrono::milliseconds limit) {
        if (buffer_.size() > 0) return true;
        pollfd p{stream_.socket().native_handle(), POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
    }

    // The close frame the worker sends, the frames before it skipped.
    std::optional<RawFrame> close_frame(std::chrono::steady_clock::duration limit = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (auto f = read(deadline - std::chrono::steady_clock::now())) {
            if (f->opcode == kCloseOpcode) return f;
        }
        return std::nullopt;
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

    // Ends the connection with a reset, as a killed peer's system may.
    void reset() {
        beast::error_code ignored;
        stream_.socket().set_option(net::socket_base::linger(true, 0), ignored);
        stream_.socket().close(ignored);
    }

private:
    net::io_context ioc_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    bool upgraded_ = false;
};

// Sends `peer` a byte (of a frame whose head announced more) every `every`,
// on a thread of its own, until stopped (or `bytes` are sent): a message
// that keeps coming, however slowly, is never cut for its idle limit. The
// peer is the thread's alone until then.
class Trickle {
public:
    Trickle(RawWsPeer& peer, std::size_t bytes, std::chrono::milliseconds every = std::chrono::milliseconds(50))
        : thread_([&peer, bytes, every](const std::stop_token& stop) {
              for (std::size_t i = 0; i < bytes && !stop.stop_requested(); ++i) {
                  if (!peer.send(" ")) return;
                  std::this_thread::sleep_for(every);
              }
          }) {}
    void stop() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::jthread thread_;
};

}  // namespace vorn::server::test
