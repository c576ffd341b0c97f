// What every session of one server shares besides the worker's state: the
// blocking pool, the streams' pool and the preparations' pool to post work
// to, the queue of work that needs the worker, the connection deadlines, the
// memory budget, the Shutdown action, the live-session count and the work
// under way for clients.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "vorn/server/cancel_token.hpp"
#include "vorn/server/environment_preparation.hpp"
#include "vorn/server/growing_pool.hpp"
#include "vorn/server/memory_budget.hpp"
#include "vorn/server/server_state.hpp"
#include "vorn/server/worker_server.hpp"

namespace vorn::server::detail {

// HTTP connections not yet authorized, oldest first: from their start (or
// their previous answer) until a head whose token a route accepted
// ("/upload", "/download", "/ws"). At the connection cap the listener closes
// the oldest of them to make room, whatever it is doing (waiting for a head
// or a small body, being answered, draining a refused body), so peers without
// the token cannot keep a client's request out; authorized requests and
// WebSocket sessions are never taken.
class EvictableConnections {
public:
    using Id = std::uint64_t;

    // `close` runs (on the listener's thread) if this connection is taken.
    Id add(std::function<void()> close) {
        std::lock_guard lock(mutex_);
        entries_.emplace(++next_, std::move(close));
        return next_;
    }
    void remove(Id id) {
        std::lock_guard lock(mutex_);
        entries_.erase(id);
    }
    // Closes the oldest evictable connection; false when there is none.
    bool close_oldest() {
        std::function<void()> close;
        {
            std::lock_guard lock(mutex_);
            if (entries_.empty()) return false;
            close = std::move(entries_.begin()->second);
            entries_.erase(entries_.begin());
        }
        close();
        return true;
    }

private:
    std::mutex mutex_;
    Id next_ = 0;
    std::map<Id, std::function<void()>> entries_;
};

// Work under way for clients (plans, jobs, stream messages), each from its
// start until its answers have been written, so that a stopping worker can
// end it and wait, within a bound, until its clients have their answers.
class RunningWork {
public:
    using Id = std::uint64_t;

    // Work added once the worker stops is cancelled as stopping at once.
    Id add(const std::shared_ptr<CancelToken>& token) {
        {
            std::lock_guard lock(mutex_);
            if (!stopping_) {
                entries_.emplace(++next_, token);
                return next_;
            }
        }
        token->cancel(CancelToken::Reason::WorkerStopping);
        return 0;
    }
    void done(Id id) {
        if (id == 0) return;
        std::lock_guard lock(mutex_);
        entries_.erase(id);
        if (entries_.empty()) idle_.notify_all();
    }
    // Cancels every piece of work as stopping (on this thread: their
    // callbacks kill their children), and all that is added later.
    void stop_all() {
        std::vector<std::shared_ptr<CancelToken>> tokens;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (auto& [id, token] : entries_) tokens.push_back(token);
        }
        for (auto& token : tokens) token->cancel(CancelToken::Reason::WorkerStopping);
    }
    // False when some work was still under way at `deadline`.
    bool wait_done(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return idle_.wait_until(lock, deadline, [&] { return entries_.empty(); });
    }
    bool stopping() const {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool stopping_ = false;
    Id next_ = 0;
    std::map<Id, std::shared_ptr<CancelToken>> entries_;
};

struct ServerContext {
    ServerContext(std::shared_ptr<ServerState> s, boost::asio::thread_pool::executor_type pool,
                  GrowingPool& stream_pool, GrowingPool& preparation_pool, ConnectionLimits l,
                  std::shared_ptr<MemoryBudget> memory, std::function<void()> shutdown)
        : state(std::move(s)),
          blocking(pool),
          streams(&stream_pool),
          preparations(&preparation_pool),
          worker_queue(std::in_place, boost::asio::make_strand(pool)),
          limits(l),
          budget(std::move(memory)),
          on_shutdown(std::move(shutdown)) {}

    std::shared_ptr<ServerState> state;
    boost::asio::thread_pool::executor_type blocking;
    // Stream chunks and ends run here, apart from all other blocking work
    // (the server owns the pool and stops it before letting go of it).
    GrowingPool* streams;
    // Preparations of work that holds the worker (see queue_for_worker).
    GrowingPool* preparations;
    // Work that holds the worker (plans, stream starts) runs here one item at
    // a time, in arrival order. Items that wait hold no pool thread: only the
    // running one does, so uploads, downloads, chunks and "/health" never
    // queue behind waiting plans. Reset once the pool has stopped: sessions
    // left in the I/O context's queue may hold this context longer than the
    // pool lives, and a strand must not outlive its pool.
    std::optional<boost::asio::strand<boost::asio::thread_pool::executor_type>> worker_queue;
    // Work that holds the worker joins its queue once what it needs first
    // without the worker (`prepare`, run on its own pool) is done: a
    // long environment build holds neither the worker nor the work queued
    // behind it. Work without a preparation is queued at once.
    template <class Work>
    void queue_for_worker(Preparation prepare, std::shared_ptr<CancelToken> cancel, Work work) {
        if (!prepare) return boost::asio::post(*worker_queue, std::move(work));
        preparations->post([this, prepare = std::move(prepare), cancel = std::move(cancel),
                            work = std::move(work)]() mutable {
            try {
                prepare(cancel);
            } catch (...) {
                // Out of memory, say: the work goes on and meets what is wrong itself.
            }
            boost::asio::post(*worker_queue, std::move(work));
        });
    }

    ConnectionLimits limits;
    // What upload bodies, WebSocket messages and what decoding them builds
    // hold at once, across every connection.
    std::shared_ptr<MemoryBudget> budget;
    std::function<void()> on_shutdown;
    std::atomic<std::size_t> sessions{0};
    EvictableConnections evictable;
    RunningWork running;
};

// Counts one live connection for as long as it exists. An upgraded
// connection's count moves from its HTTP session to its WebSocket session, so
// it is never counted twice (which could make the cap refuse a peer).
class SessionCount {
public:
    explicit SessionCount(std::shared_ptr<ServerContext> ctx) : ctx_(std::move(ctx)) { ++ctx_->sessions; }
    SessionCount(SessionCount&& other) noexcept : ctx_(std::move(other.ctx_)) {}
    ~SessionCount() {
        if (ctx_) --ctx_->sessions;
    }
    SessionCount(const SessionCount&) = delete;
    SessionCount& operator=(const SessionCount&) = delete;
    SessionCount& operator=(SessionCount&&) = delete;
    ServerContext& operator*() const { return *ctx_; }
    ServerContext* operator->() const { return ctx_.get(); }
    const std::shared_ptr<ServerContext>& shared() const { return ctx_; }

private:
    std::shared_ptr<ServerContext> ctx_;
};

}  // namespace vorn::server::detail
