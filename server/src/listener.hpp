// The listening socket: accepts connections, each on a strand of its own, and
// starts an HTTP session for it. At the connection cap the oldest connection
// not yet authorized makes room for the new one; when every connection is
// authorized, the new one is closed at once. Either way a flood of peers
// without the token never takes the descriptors that children, pipes and
// store files need, nor keeps a client's request out. Accepted connections
// carry TCP keepalive, so a peer that vanished without a word is found gone.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server_context.hpp"
#include "vorn/core/error.hpp"

namespace vorn::server::detail {

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(boost::asio::io_context& ioc, std::shared_ptr<ServerContext> ctx);

    // Binds and listens; the error names the address.
    Status open(const boost::asio::ip::tcp::endpoint& endpoint, const std::string& where);
    std::uint16_t port() const;
    // Accepts until close().
    void run();
    // Closes the listening socket; only once the I/O threads have stopped.
    void close();

    // The cap that max_connections = 0 stands for under the current descriptor limit.
    static std::size_t default_max_connections();

private:
    boost::asio::io_context& ioc_;
    std::shared_ptr<ServerContext> ctx_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_timer_;
    std::size_t max_connections_;
    std::size_t refused_ = 0;

    void accept();
    void on_accept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
};

}  // namespace vorn::server::detail
