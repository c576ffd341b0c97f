// WsClient: one blocking WebSocket client connection ("ws://" over TCP,
// "wss://" over TLS checked against the system's trusted roots and the host
// name). Each connection drives its own I/O loop on the calling thread, so a
// connection belongs to one thread at a time. Reads report messages and the
// peer's close; pings and pongs are signs of life, never an item (pings are
// answered). A read may wait with a time-out that leaves the connection
// usable. No wait is endless: connecting has a deadline, and a
// read without a time-out pings a peer that has gone quiet and gives up on
// one that stays silent. Error texts never carry the URL's token.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorn/core/error.hpp"
#include "vorn/protocol/message_limits.hpp"

namespace vorn::client {

inline constexpr std::string_view kWsConnectPrefix = "WS connect: ";
inline constexpr std::string_view kWsSendPrefix = "WS send: ";
inline constexpr std::string_view kWsReadPrefix = "WS read: ";
// The cause in the errors of a connection that its user interrupted.
inline constexpr std::string_view kWsInterrupted = "interrupted";
// How often a waiting connection asks `WsOptions::interrupted`.
inline constexpr std::chrono::milliseconds kInterruptPoll{100};
// A worker that accepts a connection and then says nothing would otherwise
// hold its client for ever: resolving, connecting, the TLS handshake and
// the upgrade must be done within this.
inline constexpr std::chrono::milliseconds kWsConnectTimeout{30'000};
// A plan may run for hours without a message, so a wait for its answer
// cannot be bounded by time; the worker's WebSocket layer answers control
// pings while the plan runs, so silence is what tells a dead peer from a
// busy one: a ping every kWsPingInterval of quiet, and the wait ends once
// nothing at all has come for kWsSilenceLimit (four pings unanswered).
inline constexpr std::chrono::milliseconds kWsPingInterval{15'000};
inline constexpr std::chrono::milliseconds kWsSilenceLimit{60'000};

struct WsOptions {
    std::size_t message_limit = kMessageLimitBytes;
    std::size_t frame_limit = kFrameLimitBytes;
    // A PEM file of further trusted authorities for "wss://" (the system's
    // default roots are always trusted).
    std::string extra_ca_file;
    // Asked on the connection's own thread about every kInterruptPoll while
    // any operation waits (connect, send, read, close). Once it says true, the
    // connection is dropped at once and the waiting operation fails with the
    // cause "interrupted" (see WsClient::interrupted). Empty: never asked.
    std::function<bool()> interrupted;
    // The bounds above; tests shorten them. A zero ping interval or silence
    // limit turns the pings off (a read without a time-out then waits as long
    // as the connection lasts).
    std::chrono::milliseconds connect_timeout = kWsConnectTimeout;
    std::chrono::milliseconds ping_interval = kWsPingInterval;
    std::chrono::milliseconds silence_limit = kWsSilenceLimit;
};

// One item read from the connection.
struct WsItem {
    // TooLarge: an incoming message or frame passed the limits; the
    // connection is over (data names the limits). Silent: nothing came from
    // the peer for the silence limit, pings unanswered; the connection is
    // over (data: "{address}: no answer for {limit} ...", see silence_text).
    enum class Kind { Text, Binary, Close, TimedOut, TooLarge, Silent };
    Kind kind = Kind::TimedOut;
    std::string data;             // message bytes, close reason
    std::uint16_t close_code = 0;  // Close: the peer's status code, 0 when it gave none
};

class WsClient {
public:
    // Opens the connection and completes the upgrade within the connect
    // time-out. The URL's path and query go into the request target unchanged
    // (a fragment is not sent). Errors: "WS connect: {address}: {cause}"
    // (the address is "ws[s]://host:port" as written, without path or query;
    // "WS connect: {address}: no answer within {time}" at the time-out;
    // "WS connect: {address}: the WebSocket handshake was declined with
    // {status}" when the peer answers the upgrade with another status, such
    // as "404 Not Found", and for "401 Unauthorized" followed by ": the token
    // was refused", or ": a token is needed and none was given" for a URL
    // without one), and "WS connect: interrupted".
    static Result<WsClient> connect(std::string_view url, const WsOptions& options = {});

    WsClient(WsClient&&) noexcept;
    WsClient& operator=(WsClient&&) noexcept;
    ~WsClient();  // drops the connection without a close frame

    // One whole message; returns once it has been flushed. Errors:
    // "{prefix}{address}: {cause}" (prefix "WS send: " by default),
    // "{prefix}connection is closed", and "{prefix}interrupted". Once the
    // peer has closed the connection giving a reason, the reason follows:
    // "{prefix}{address}: {cause}: {reason}". A write that fails while no
    // close frame has come waits up to kPeerCloseWait for one, since a peer
    // that refuses a message closes with its reason while the message is
    // still being written.
    Status send_text(std::string_view text, std::string_view error_prefix = kWsSendPrefix);
    Status send_binary(std::span<const std::uint8_t> bytes, std::string_view error_prefix = kWsSendPrefix);
    static constexpr std::chrono::milliseconds kPeerCloseWait{2000};

    // The next incoming item: a message, or the peer's close frame (answered,
    // after which the connection is over). Pings and pongs are passed over,
    // a ping answered: a peer that sends them is alive, whether it answers
    // our pings or keeps us waiting of its own accord, and no wait ends on
    // them. Without a time-out, the wait pings the peer after each ping
    // interval of quiet and ends with an item of kind Silent once nothing at
    // all has come from the peer for the silence limit. With a time-out, an
    // item of kind TimedOut when nothing came in time (a zero time-out takes
    // only what has already arrived); the connection stays usable. Messages that arrive while a
    // send waits are read meanwhile and kept for read. A read failure or the
    // end of the connection is the error "WS read: {cause}". A message or a
    // frame over the limits is reported once as an item of kind TooLarge.
    Result<WsItem> read(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // Sends a close frame without status or reason and drops the connection
    // as soon as the frame is written (waiting at most `kCloseGrace` for
    // that), without waiting for the peer's answering close. Failures are
    // ignored.
    void close();
    static constexpr std::chrono::milliseconds kCloseGrace{500};

    // Drops the connection at once: no close frame, nothing more read.
    void drop();

    // The reason in the peer's close frame (the token masked), once one has
    // come; empty before, and when it gave none.
    std::string peer_close_reason() const;

    bool is_open() const;
    // True once `WsOptions::interrupted` has stopped the connection.
    bool interrupted() const;

    struct Impl;

private:
    explicit WsClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// "{address}: no answer for {silence} (pings every {interval} unanswered)",
// the data of a Silent item; times as "60 s", or "250 ms" below a second
// or when not whole seconds.
std::string silence_text(std::string_view address, std::chrono::milliseconds silence,
                         std::chrono::milliseconds interval);
std::string duration_text(std::chrono::milliseconds d);

// Split "ws[s]://host[:port][/target]". Exposed for tests.
struct WsUrl {
    bool tls = false;
    std::string host;    // without brackets for an IPv6 literal
    std::string port;    // as written, else "80" / "443"
    std::string target;  // "/" when the URL has none
    std::string host_header;  // host[:port] as written in the URL
    // "ws[s]://" and the host and port as written: names the peer in texts.
    std::string address() const { return (tls ? "wss://" : "ws://") + host_header; }
};
Result<WsUrl> parse_ws_url(std::string_view url);

}  // namespace vorn::client
