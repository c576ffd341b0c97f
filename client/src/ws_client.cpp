#include "vorn/client/ws_client.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <utility>

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "frame_limit_stream.hpp"
#include "vorn/client/http_reason.hpp"
#include "vorn/client/redact.hpp"

namespace vorn::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWsSendFrameBytes = 1 << 20;
// The payload of this client's own keepalive pings.
constexpr std::string_view kKeepalivePayload = "vorn-keepalive";

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() >= 1000 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

std::string silence_text(std::string_view address, std::chrono::milliseconds silence,
                         std::chrono::milliseconds interval) {
    return std::string(address) + ": no answer for " + duration_text(silence) + " (pings every " +
           duration_text(interval) + " unanswered)";
}

Result<WsUrl> parse_ws_url(std::string_view url) {
    WsUrl out;
    std::string_view rest;
    if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else if (url.starts_with("wss://")) {
        out.tls = true;
        rest = url.substr(6);
    } else {
        return std::unexpected(VornError::other("URL scheme is not ws or wss"));
    }
    const std::size_t slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    std::string target = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
    // As in any URL, a fragment stays on this side of the connection.
    if (const std::size_t hash = target.find('#'); hash != std::string::npos) target.resize(hash);
    if (!target.starts_with("/")) target.insert(0, "/");
    if (authority.find('@') != std::string_view::npos) {
        return std::unexpected(VornError::other("URL must not carry user information"));
    }
    out.host_header = std::string(authority);
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with("[")) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(VornError::other("URL has an unclosed IPv6 host"));
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(":")) return std::unexpected(VornError::other("URL has an invalid port"));
            port = after.substr(1);
        }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::unexpected(VornError::other("URL has no host"));
    if (authority.find(':') != std::string_view::npos && !authority.starts_with("[") && port.empty()) {
        return std::unexpected(VornError::other("URL has an empty port"));
    }
    for (char c : port) {
        if (c < '0' || c > '9') return std::unexpected(VornError::other("URL has an invalid port"));
    }
    if (!port.empty() && (port.size() > 5 || std::stoul(std::string(port)) > 65535)) {
        return std::unexpected(VornError::other("URL has an invalid port"));
    }
    out.host = std::string(host);
    out.port = port.empty() ? std::string(out.tls ? "443" : "80") : std::string(port);
    out.target = std::move(target);
    return out;
}

struct WsClient::Impl {
    virtual ~Impl() = default;
    virtual Status send(std::string_view bytes, bool text, std::string_view prefix) = 0;
    virtual Result<WsItem> read(std::optional<std::chrono::milliseconds> timeout) = 0;
    virtual void close() = 0;
    virtual void drop() = 0;
    virtual bool is_open() const = 0;
    virtual bool interrupted() const = 0;
    virtual const std::string& peer_close_reason() const = 0;
};

namespace {

using Plain = tcp::socket;
using Secure = asio::ssl::stream<tcp::socket>;

// One connection over the layer `Next` (plain TCP or TLS over TCP) with its
// own I/O loop. Every operation starts asynchronous work and runs the loop on
// the calling thread until that work is done (or a deadline passes), so that
// a read may stay pending across calls and writes may go out meanwhile.
template <class Next>
class Connection final : public WsClient::Impl {
public:
    Connection(const WsOptions& options, std::optional<std::string> token, asio::ssl::context* tls)
        : token_(std::move(token)),
          interrupt_check_(options.interrupted),
          connect_timeout_(options.connect_timeout),
          ping_interval_(options.ping_interval),
          silence_limit_(options.silence_limit),
          ws_(make_stream(options, tls)) {
        limits_text_ = "at most " + std::to_string(options.message_limit) + " bytes per message and " +
                       std::to_string(options.frame_limit) + " bytes per frame";
        ws_->read_message_max(options.message_limit);
        // Long messages go out in frames of at most 1 MiB, well inside any
        // peer's frame limit (the worker's is 16 MiB).
        ws_->auto_fragment(true);
        ws_->write_buffer_bytes(kWsSendFrameBytes);
        // Pings (answered by the stream itself) and pongs are no items: a
        // peer sends them to say it is alive, as a worker does unasked while
        // a message of ours waits for its memory, and their bytes count as
        // heard for the silence limit. A close frame ends the pending read,
        // which reports it; its reason is kept now for the texts of whatever
        // fails after it.
        ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::close) {
                peer_closed_ = true;
                peer_reason_ = redact(std::string_view(payload.data(), payload.size()), token_);
            }
        });
    }

    ~Connection() override { drop(); }

    Status connect(const WsUrl& url) {
        address_ = url.address();
        tcp::resolver resolver(ioc_);
        tcp::resolver::results_type endpoints;
        beast::error_code ec;
        // One deadline for every step: a peer that accepts and then says
        // nothing must not hold the caller.
        const Clock::time_point deadline = Clock::now() + connect_timeout_;
        auto stop = [&] {
            resolver.cancel();
            beast::error_code ignored;
            beast::get_lowest_layer(*ws_).close(ignored);
        };
        ec = await(
            [&](auto done) {
                resolver.async_resolve(url.host, url.port,
                                       [&endpoints, done](beast::error_code e, auto results) mutable {
                                           endpoints = std::move(results);
                                           done(e);
                                       });
            },
            deadline, stop);
        if (ec || interrupted_) return connect_failure(ec);
        ec = await(
            [&](auto done) {
                asio::async_connect(beast::get_lowest_layer(*ws_), endpoints,
                                    [done](beast::error_code e, const tcp::endpoint&) mutable { done(e); });
            },
            deadline, stop);
        if (ec || interrupted_) return connect_failure(ec);
        // A small message after a large one (StreamEnd after the last chunk)
        // would otherwise wait for the peer's delayed acknowledgement, about
        // 40 ms. Best effort: a socket that refuses it still works.
        beast::error_code ignored;
        beast::get_lowest_layer(*ws_).set_option(tcp::no_delay(true), ignored);
        if constexpr (std::is_same_v<Next, Secure>) {
            Secure& tls = ws_->next_layer().next_layer();
            beast::error_code parse_ec;
            asio::ip::make_address(url.host, parse_ec);
            // Server name indication names a host, never an address literal.
            if (parse_ec && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
                return std::unexpected(VornError::other(std::string(kWsConnectPrefix) + address_ +
                                                        ": cannot set the TLS server name"));
            }
            tls.set_verify_mode(asio::ssl::verify_peer);
            tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
            ec = await(
                [&](auto done) {
                    tls.async_handshake(asio::ssl::stream_base::client,
                                        [done](beast::error_code e) mutable { done(e); });
                },
                deadline, stop);
            if (ec || interrupted_) return connect_failure(ec);
        }
        websocket::response_type answer;
        ec = await(
            [&](auto done) {
                ws_->async_handshake(answer, url.host_header, url.target,
                                     [done](beast::error_code e) mutable { done(e); });
            },
            deadline, stop);
        if (ec == websocket::error::upgrade_declined && !interrupted_ && !timed_out_) {
            return std::unexpected(VornError::other(std::string(kWsConnectPrefix) + address_ + ": " +
                                                    declined_text(answer.result_int())));
        }
        if (ec || interrupted_) return connect_failure(ec);
        open_ = true;
        return {};
    }

    Status send(std::string_view bytes, bool text, std::string_view prefix) override {
        if (!open_) {
            const std::string cause = interrupted_ ? std::string(kWsInterrupted) : with_peer_reason("connection is closed");
            return std::unexpected(VornError::other(std::string(prefix) + cause));
        }
        ws_->text(text);
        // Incoming messages are read all the while: a send that waits for a
        // peer that is itself waiting to send to us would otherwise never end.
        reading_while_sending_ = true;
        if (!reading_ && !failure_) start_read();
        const beast::error_code ec = await([&](auto done) {
            ws_->async_write(asio::buffer(bytes.data(), bytes.size()),
                             [done](beast::error_code e, std::size_t) mutable { done(e); });
        });
        reading_while_sending_ = false;
        if (ec) {
            await_peer_close();
            const std::string cause = with_peer_reason(with_address(describe(ec)));
            return std::unexpected(VornError::other(std::string(prefix) + cause));
        }
        return {};
    }

    const std::string& peer_close_reason() const override { return peer_reason_; }

    Result<WsItem> read(std::optional<std::chrono::milliseconds> timeout) override {
        if (queue_.empty() && !failure_) {
            if (!open_) return read_failure(interrupted_ ? kWsInterrupted : "connection is closed");
            if (!reading_) start_read();
            if (timeout && timeout->count() <= 0) {
                // What has arrived already, waiting for nothing.
                poll_interrupt();
                ioc_.restart();
                try {
                    ioc_.poll();
                } catch (const std::exception&) {
                }
            } else if (timeout) {
                run_until([this] { return !queue_.empty() || failure_.has_value(); }, Clock::now() + *timeout);
            } else if (keepalive()) {
                if (!wait_alive()) return WsItem{WsItem::Kind::Silent, silence_text(address_, silence_limit_, ping_interval_), 0};
            } else {
                run_until([this] { return !queue_.empty() || failure_.has_value(); }, std::nullopt);
            }
        }
        if (!queue_.empty()) {
            WsItem item = std::move(queue_.front());
            queue_.pop_front();
            return item;
        }
        if (failure_) return read_failure(describe(*failure_));
        return WsItem{WsItem::Kind::TimedOut, {}, 0};
    }

    void close() override {
        if (open_ && !closing_) {
            closing_ = true;
            // The close operation usually outlives this call (the peer's
            // answering close is not awaited; drop() lets it finish), so its
            // handler must not point into this frame.
            auto done = std::make_shared<bool>(false);
            // No write is pending here, so the next one to complete is the close frame's.
            const std::uint64_t writes = ws_->next_layer().writes_done();
            ws_->async_close(websocket::close_reason{}, [done](beast::error_code) { *done = true; });
            run_until([&] { return *done || ws_->next_layer().writes_done() != writes; },
                      Clock::now() + WsClient::kCloseGrace);
        }
        drop();
    }

    void drop() override {
        open_ = false;
        if (dropped_) return;
        dropped_ = true;
        beast::error_code ignored;
        beast::get_lowest_layer(*ws_).close(ignored);
        // Let the aborted operations finish while the objects they touch live.
        try {
            ioc_.restart();
            ioc_.run_for(std::chrono::seconds(1));
        } catch (...) {
        }
    }

    bool is_open() const override { return open_; }
    bool interrupted() const override { return interrupted_; }

private:
    using Stream = websocket::stream<detail::FrameLimitStream<Next>>;

    std::unique_ptr<Stream> make_stream(const WsOptions& options, asio::ssl::context* tls) {
        if constexpr (std::is_same_v<Next, Secure>) {
            return std::make_unique<Stream>(options.frame_limit, options.message_limit, ioc_, *tls);
        } else {
            (void)tls;
            return std::make_unique<Stream>(options.frame_limit, options.message_limit, ioc_);
        }
    }

    // Asks the user's check at most once per kInterruptPoll. Once it says
    // true the socket is closed, so that every pending operation ends at once
    // (and is still waited for: its handler may point into a caller's frame).
    void poll_interrupt() {
        if (!interrupt_check_ || interrupted_) return;
        const Clock::time_point now = Clock::now();
        if (now - last_poll_ < kInterruptPoll) return;
        last_poll_ = now;
        bool stop = false;
        try {
            stop = interrupt_check_();
        } catch (...) {
            stop = true;
        }
        if (!stop) return;
        interrupted_ = true;
        open_ = false;
        beast::error_code ignored;
        beast::get_lowest_layer(*ws_).close(ignored);
    }

    // Runs the loop until `done` holds, the deadline passes, or no work is
    // left; with an interrupt check, in laps of at most kInterruptPoll.
    template <class Pred>
    void run_until(Pred done, std::optional<Clock::time_point> deadline) {
        ioc_.restart();
        while (!done()) {
            poll_interrupt();
            std::size_t ran = 0;
            try {
                std::optional<Clock::time_point> lap = deadline;
                if (interrupt_check_ && !interrupted_) {
                    const Clock::time_point poll = Clock::now() + kInterruptPoll;
                    if (!lap || poll < *lap) lap = poll;
                }
                if (lap) {
                    if (deadline && Clock::now() >= *deadline) return;
                    ran = ioc_.run_one_until(*lap);
                    if (ran == 0 && !ioc_.stopped()) continue;  // a lap ended: poll again
                } else {
                    ran = ioc_.run_one();
                }
            } catch (const std::exception&) {
                // A handler of ours never throws; nothing else runs on this loop.
                return;
            }
            if (ran == 0 && ioc_.stopped()) return;
        }
    }

    // Starts one asynchronous operation, which calls `done(ec)`, and runs the
    // loop until it has.
    // With a deadline, `stop` is called when it passes first, and the
    // operation's end is still waited for (its handler points into this frame).
    template <class Start, class Stop = void (*)()>
    beast::error_code await(Start start, std::optional<Clock::time_point> deadline = std::nullopt,
                            Stop stop = [] {}) {
        bool finished = false;
        beast::error_code result = asio::error::operation_aborted;
        start([&finished, &result](beast::error_code ec) {
            result = ec;
            finished = true;
        });
        run_until([&finished] { return finished; }, deadline);
        if (!finished && deadline && !interrupted_) {
            timed_out_ = true;
            stop();
            run_until([&finished] { return finished; }, std::nullopt);
        }
        return result;
    }

    bool keepalive() const { return ping_interval_.count() > 0 && silence_limit_.count() > 0; }

    // Waits for an item while pinging a quiet peer; false when the peer sent
    // nothing for the silence limit (the connection is then dropped). Quiet
    // is counted from the start of this wait or the last byte that came in,
    // whichever is later: a long send before the wait is no silence.
    bool wait_alive() {
        auto arrived = [this] { return !queue_.empty() || failure_.has_value(); };
        std::uint64_t heard = ws_->next_layer().bytes_read();
        Clock::time_point last_heard = Clock::now();
        Clock::time_point last_ping = last_heard;
        while (!arrived()) {
            const Clock::time_point ping_due = std::max(last_heard, last_ping) + ping_interval_;
            const Clock::time_point silent_at = last_heard + silence_limit_;
            run_until(arrived, std::min(ping_due, silent_at));
            if (arrived() || !reading_) return true;
            const Clock::time_point now = Clock::now();
            if (const std::uint64_t bytes = ws_->next_layer().bytes_read(); bytes != heard) {
                heard = bytes;
                last_heard = now;
                continue;
            }
            if (now >= silent_at) {
                drop();
                return false;
            }
            if (now >= ping_due) {
                last_ping = now;
                if (!pinging_) {
                    pinging_ = true;
                    ws_->async_ping(websocket::ping_data(kKeepalivePayload.data(), kKeepalivePayload.size()),
                                    [this](beast::error_code) { pinging_ = false; });
                }
            }
        }
        return true;
    }

    std::string with_address(std::string cause) const {
        if (interrupted_ || address_.empty()) return cause;
        return address_ + ": " + cause;
    }

    // A peer that refuses what it is sent closes the connection saying why,
    // and a write under way then fails with a cause of its own (cancelled,
    // a broken pipe) that says nothing of it. The read under way gets the
    // close frame soon after, if there is one: wait a little for it, once
    // (a later write on the failed connection fails at once, and so would
    // the wait).
    void await_peer_close() {
        if (interrupted_ || peer_closed_ || !reading_ || close_awaited_) return;
        close_awaited_ = true;
        run_until([this] { return peer_closed_ || !reading_; }, Clock::now() + WsClient::kPeerCloseWait);
    }

    // `text`, and after it the reason the peer gave in its close frame.
    std::string with_peer_reason(std::string text) const {
        if (interrupted_ || peer_reason_.empty()) return text;
        return text + ": " + peer_reason_;
    }

    void start_read() {
        reading_ = true;
        ws_->async_read(buffer_, [this](beast::error_code ec, std::size_t) {
            reading_ = false;
            if ((ec == websocket::error::message_too_big || ws_->next_layer().over_limit()) && !interrupted_) {
                queue_.push_back({WsItem::Kind::TooLarge, limits_text_, 0});
                open_ = false;
            } else if (ec == websocket::error::closed) {
                const websocket::close_reason& reason = ws_->reason();
                queue_.push_back({WsItem::Kind::Close, std::string(reason.reason.data(), reason.reason.size()),
                                  static_cast<std::uint16_t>(reason.code)});
                open_ = false;
            } else if (ec) {
                failure_ = ec;
                open_ = false;
            } else {
                const WsItem::Kind kind = ws_->got_text() ? WsItem::Kind::Text : WsItem::Kind::Binary;
                queue_.push_back({kind, beast::buffers_to_string(buffer_.data()), 0});
                buffer_.consume(buffer_.size());
                if (reading_while_sending_) start_read();
            }
        });
    }

    std::string describe(const beast::error_code& ec) const {
        if (interrupted_) return std::string(kWsInterrupted);
        return redact(ec.message(), token_);
    }

    std::unexpected<VornError> connect_failure(const beast::error_code& ec) const {
        const std::string cause =
            timed_out_ && !interrupted_ ? "no answer within " + duration_text(connect_timeout_) : describe(ec);
        return std::unexpected(VornError::other(std::string(kWsConnectPrefix) + with_address(cause)));
    }
    // The peer answered the upgrade with another status: the worker does so
    // for a wrong path (404) and a token it does not take (401), which is
    // what a user must mend, so the text names it (never the token itself).
    std::string declined_text(unsigned status) const {
        return "the WebSocket handshake was declined with " + status_with_token_reason(status, token_.has_value());
    }

    std::unexpected<VornError> read_failure(std::string_view cause) const {
        return std::unexpected(VornError::other(std::string(kWsReadPrefix) + std::string(cause)));
    }

    std::optional<std::string> token_;
    std::function<bool()> interrupt_check_;
    std::chrono::milliseconds connect_timeout_;
    std::chrono::milliseconds ping_interval_;
    std::chrono::milliseconds silence_limit_;
    std::string address_;  // names the peer in error texts
    Clock::time_point last_poll_{};
    bool interrupted_ = false;
    bool timed_out_ = false;
    bool pinging_ = false;
    // The peer's close frame has come, with this reason (masked).
    bool peer_closed_ = false;
    std::string peer_reason_;
    bool close_awaited_ = false;
    std::string limits_text_;
    asio::io_context ioc_{1};
    std::unique_ptr<Stream> ws_;
    beast::flat_buffer buffer_;
    std::deque<WsItem> queue_;
    std::optional<beast::error_code> failure_;
    bool reading_ = false;
    bool reading_while_sending_ = false;
    bool open_ = false;
    bool closing_ = false;
    bool dropped_ = false;
};

// Owns the TLS settings, which must outlive the connection that uses them.
class SecureConnection final : public WsClient::Impl {
public:
    static Result<std::unique_ptr<SecureConnection>> open(const WsUrl& url, const WsOptions& options,
                                                          std::optional<std::string> token) {
        auto self = std::unique_ptr<SecureConnection>(new SecureConnection());
        beast::error_code ec;
        self->tls_.set_default_verify_paths(ec);
        if (!ec && !options.extra_ca_file.empty()) self->tls_.load_verify_file(options.extra_ca_file, ec);
        if (ec) {
            return std::unexpected(VornError::other(std::string(kWsConnectPrefix) + redact(ec.message(), token)));
        }
        self->conn_.emplace(options, std::move(token), &self->tls_);
        VORN_CHECK(self->conn_->connect(url));
        return self;
    }

    Status send(std::string_view bytes, bool text, std::string_view prefix) override {
        return conn_->send(bytes, text, prefix);
    }
    Result<WsItem> read(std::optional<std::chrono::milliseconds> timeout) override { return conn_->read(timeout); }
    void close() override { conn_->close(); }
    void drop() override { conn_->drop(); }
    bool is_open() const override { return conn_->is_open(); }
    bool interrupted() const override { return conn_->interrupted(); }
    const std::string& peer_close_reason() const override { return conn_->peer_close_reason(); }

private:
    SecureConnection() : tls_(asio::ssl::context::tls_client) {}
    asio::ssl::context tls_;
    std::optional<Connection<Secure>> conn_;
};

}  // namespace

Result<WsClient> WsClient::connect(std::string_view url, const WsOptions& options) {
    const std::optional<std::string> token = token_in_url(url);
    auto parsed = parse_ws_url(url);
    if (!parsed) {
        return std::unexpected(VornError::other(std::string(kWsConnectPrefix) + parsed.error().text() + ": " +
                                                redact_url(url)));
    }
    try {
        if (parsed->tls) {
            VORN_TRY(auto conn, SecureConnection::open(*parsed, options, token));
            return WsClient(std::move(conn));
        }
        auto conn = std::make_unique<Connection<Plain>>(options, token, nullptr);
        VORN_CHECK(conn->connect(*parsed));
        return WsClient(std::move(conn));
    } catch (const std::exception& e) {
        return std::unexpected(VornError::other(std::string(kWsConnectPrefix) + redact(e.what(), token)));
    }
}

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&&) noexcept = default;
WsClient::~WsClient() = default;

Status WsClient::send_text(std::string_view text, std::string_view error_prefix) {
    try {
        return impl_->send(text, true, error_prefix);
    } catch (const std::exception& e) {
        return std::unexpected(VornError::other(std::string(error_prefix) + e.what()));
    }
}

Status WsClient::send_binary(std::span<const std::uint8_t> bytes, std::string_view error_prefix) {
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    try {
        return impl_->send(view, false, error_prefix);
    } catch (const std::exception& e) {
        return std::unexpected(VornError::other(std::string(error_prefix) + e.what()));
    }
}

Result<WsItem> WsClient::read(std::optional<std::chrono::milliseconds> timeout) {
    try {
        return impl_->read(timeout);
    } catch (const std::exception& e) {
        return std::unexpected(VornError::other(std::string(kWsReadPrefix) + e.what()));
    }
}

void WsClient::close() {
    if (impl_) impl_->close();
}

void WsClient::drop() {
    if (impl_) impl_->drop();
}

bool WsClient::is_open() const { return impl_ && impl_->is_open(); }

bool WsClient::interrupted() const { return impl_ && impl_->interrupted(); }

std::string WsClient::peer_close_reason() const { return impl_ ? impl_->peer_close_reason() : std::string(); }

}  // namespace vorn::client
