// What every session of one server shares besides the worker's state: the
// blocking pool to post work to, the Shutdown action and the live-session count.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "vorn/server/server_state.hpp"

namespace vorn::server::detail {

struct ServerContext {
    std::shared_ptr<ServerState> state;
    boost::asio::thread_pool::executor_type blocking;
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
