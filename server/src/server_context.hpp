// What every session of one server shares besides the worker's state: the
// blocking pool to post work to, the queue of work that needs the worker, the
// connection deadlines, the Shutdown action and the live-session count.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "vorn/server/server_state.hpp"
#include "vorn/server/worker_server.hpp"

namespace vorn::server::detail {

struct ServerContext {
    ServerContext(std::shared_ptr<ServerState> s, boost::asio::thread_pool::executor_type pool, ConnectionLimits l,
                  std::function<void()> shutdown)
        : state(std::move(s)),
          blocking(pool),
          worker_queue(boost::asio::make_strand(pool)),
          limits(l),
          on_shutdown(std::move(shutdown)) {}

    std::shared_ptr<ServerState> state;
    boost::asio::thread_pool::executor_type blocking;
    // Work that holds the worker (plans, stream starts) runs here one item at
    // a time, in arrival order. Items that wait hold no pool thread: only the
    // running one does, so uploads, downloads, chunks and "/health" never
    // queue behind waiting plans.
    boost::asio::strand<boost::asio::thread_pool::executor_type> worker_queue;
    ConnectionLimits limits;
    std::function<void()> on_shutdown;
    std::atomic<std::size_t> sessions{0};
};

// Counts one live session for as long as it exists.
class SessionCount {
public:
    explicit SessionCount(std::shared_ptr<ServerContext> ctx) : ctx_(std::move(ctx)) { ++ctx_->sessions; }
    ~SessionCount() { --ctx_->sessions; }
    SessionCount(const SessionCount&) = delete;
    SessionCount& operator=(const SessionCount&) = delete;
    ServerContext& operator*() const { return *ctx_; }
    ServerContext* operator->() const { return ctx_.get(); }
    const std::shared_ptr<ServerContext>& shared() const { return ctx_; }

private:
    std::shared_ptr<ServerContext> ctx_;
};

}  // namespace vorn::server::detail
