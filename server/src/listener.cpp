#include "listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "sessions.hpp"
#include "vorn/server/server_log_target.hpp"
#include "vorn/wire/log.hpp"

namespace vorn::server::detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// After a failed accept (for instance out of descriptors), wait this long
// before the next one instead of spinning.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// Refused connections are logged once per this many, not one line each.
constexpr std::size_t kRefusalLogEvery = 1000;

void log(wire::LogLevel level, const std::string& message) {
    wire::log_event(level, kServerLogTarget, message);
}

// A peer that vanishes without a word (its machine off, its network cut)
// sends neither a close nor a reset: keepalive probes find it gone within
// about a minute of silence, so its session ends as on a dropped connection
// and its streams' children are freed. A live peer answers the probes.
void keep_alive(tcp::socket& socket) {
    const int fd = socket.native_handle();
    const int on = 1;
    const int idle_s = 30;
    const int interval_s = 10;
    const int probes = 3;
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

}  // namespace

std::size_t Listener::default_max_connections() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 16384;
    const auto soft = static_cast<std::size_t>(limit.rlim_cur);
    return std::clamp<std::size_t>(soft / 4 * 3, 8, 16384);
}

Listener::Listener(net::io_context& ioc, std::shared_ptr<ServerContext> ctx)
    : ioc_(ioc),
      ctx_(std::move(ctx)),
      acceptor_(net::make_strand(ioc)),
      retry_timer_(acceptor_.get_executor()),
      max_connections_(ctx_->limits.max_connections ? ctx_->limits.max_connections : default_max_connections()) {}

Status Listener::open(const tcp::endpoint& endpoint, const std::string& where) {
    boost::system::error_code ec;
    if (acceptor_.open(endpoint.protocol(), ec); ec) {
        return std::unexpected(VornError::other("bind " + where + ": " + ec.message()));
    }
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (acceptor_.bind(endpoint, ec); ec) return std::unexpected(VornError::other("bind " + where + ": " + ec.message()));
    if (acceptor_.listen(net::socket_base::max_listen_connections, ec); ec) {
        return std::unexpected(VornError::other("listen " + where + ": " + ec.message()));
    }
    return {};
}

std::uint16_t Listener::port() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec).port();
}

void Listener::run() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] { self->accept(); });
}

void Listener::close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    retry_timer_.cancel();
}

void Listener::accept() {
    acceptor_.async_accept(net::make_strand(ioc_), [self = shared_from_this()](boost::system::error_code ec,
                                                                               tcp::socket socket) {
        self->on_accept(ec, std::move(socket));
    });
}

void Listener::on_accept(boost::system::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
        log(wire::LogLevel::Warn, "accept: " + ec.message());
        retry_timer_.expires_after(kAcceptRetry);
        retry_timer_.async_wait([self = shared_from_this()](boost::system::error_code e) {
            if (!e) self->accept();
        });
        return;
    }
    boost::system::error_code ignored;
    if (ctx_->sessions.load() >= max_connections_ && !ctx_->evictable.close_oldest()) {
        // Every connection is authorized (a request or a WebSocket session):
        // closed before anything is read, the peer sees the connection end.
        socket.close(ignored);
        if (refused_++ % kRefusalLogEvery == 0) {
            log(wire::LogLevel::Warn, "connection refused: " + std::to_string(max_connections_) +
                                            " connections are open (" + std::to_string(refused_) + " refused so far)");
        }
        return accept();
    }
    // Replies are small and answer a request: send them at once.
    socket.set_option(tcp::no_delay(true), ignored);
    keep_alive(socket);
    start_http_session(std::move(socket), ctx_);
    accept();
}

}  // namespace vorn::server::detail
