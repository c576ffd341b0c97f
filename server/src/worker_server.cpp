#include "vorn/server/worker_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server_context.hpp"
#include "listener.hpp"
#include "sessions.hpp"
#include "vorn/server/kept_values.hpp"
#include "vorn/server/memory_release.hpp"
#include "vorn/server/server_log_target.hpp"
#include "vorn/server/stream_service.hpp"
#include "vorn/server/stream_table.hpp"
#include "vorn/wire/log.hpp"

namespace vorn::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr unsigned kDefaultBlockingThreads = 16;
// Two environments build at once (kMaxEnvBuildsAtOnce); the other threads
// let preparations that wait for a turn, or find theirs ready, go on.
constexpr unsigned kPreparationThreads = 8;

void log(wire::LogLevel level, const std::string& message) {
    wire::log_event(level, kServerLogTarget, message);
}

}  // namespace

void exit_after_shutdown() {
    std::fflush(stderr);
    ::_exit(0);
}

// Member order is destruction order reversed: the blocking pools go before
// the I/O context, whose sockets the sessions in its queue still hold.
struct WorkerServer::Impl {
    explicit Impl(ServerOptions opts)
        : options(std::move(opts)),
          work(net::make_work_guard(ioc)),
          pool(options.blocking_threads ? options.blocking_threads : kDefaultBlockingThreads),
          stream_pool(kMaxOpenStreams),
          preparation_pool(kPreparationThreads),
          expiry_timer(ioc),
          stream_timer(ioc),
          kept_strand(net::make_strand(ioc)),
          kept_timer(kept_strand) {}

    // Its large blocks go back to the system when freed, from before its
    // first until after its last.
    LargeBlocksMapped large_blocks;
    ServerOptions options;
    net::io_context ioc;
    net::executor_work_guard<net::io_context::executor_type> work;
    net::thread_pool pool;
    // Stream chunks and ends, at most a thread for each stream the worker
    // may hold, started as streams run and ended after a while idle:
    // chunks whose filters never return take no thread from plans, uploads
    // or other streams, and a burst of streams leaves no threads behind.
    GrowingPool stream_pool;
    // Environment builds ahead of plans and stream starts, and their waits
    // for a turn: a build that hangs takes no thread from uploads, frames
    // or other blocking work. Started as builds come, too.
    GrowingPool preparation_pool;
    std::shared_ptr<detail::ServerContext> ctx;
    std::shared_ptr<detail::Listener> listener;
    net::steady_timer expiry_timer;
    net::steady_timer stream_timer;
    // The values the store keeps for reuse go at their time (see watch_kept).
    net::strand<net::io_context::executor_type> kept_strand;
    net::steady_timer kept_timer;
    std::vector<std::thread> threads;
    std::atomic<std::uint64_t> checks{0};
    std::atomic<std::uint64_t> stream_checks{0};
    std::uint16_t port = 0;

    std::mutex stop_mutex;
    std::condition_variable stopped_cv;
    bool stopped = false;   // stop() has begun
    bool finished = false;  // stop() has ended
    // Ends the running work after a Shutdown message, then runs the
    // options' on_shutdown (under stop_mutex).
    std::thread shutdown_thread;
    // stop() gave up waiting for the blocking pools: this object is left to
    // the process's end, with the work that still runs on it.
    bool left_running = false;

    // Refuses new work, kills the children of the running work and of every
    // stream, gives up its environment builds and waits (a while) until
    // they have removed what they built and the running work's clients
    // have been answered. Called again, it finds nothing more to do.
    void wind_down() {
        ctx->running.stop_all();
        if (std::size_t n = end_all_streams(*ctx->state))
            log(wire::LogLevel::Info, "Ended " + std::to_string(n) + " streams: the worker stops");
        // First: a plan whose build was given up is answered once the build is gone.
        if (!ctx->state->worker.wait_for_builds(std::chrono::steady_clock::now() + kStopBuildWait))
            log(wire::LogLevel::Warn, "Stopping with an environment build still running; what it built may stay");
        if (!ctx->running.wait_done(std::chrono::steady_clock::now() + kStopAnswerWait))
            log(wire::LogLevel::Warn, "Stopping before every running request was answered");
    }

    void shut_down(const std::function<void()>& then) {
        std::lock_guard lock(stop_mutex);
        if (stopped || shutdown_thread.joinable()) return;
        shutdown_thread = std::thread([this, then] {
            wind_down();
            then();
        });
    }

    // Joins the blocking pools, for at most `limit`.
    bool join_pools(std::chrono::steady_clock::duration limit) {
        auto joined = std::make_shared<std::promise<void>>();
        auto done = joined->get_future();
        std::thread joiner([this, joined] {
            pool.join();
            stream_pool.join();
            preparation_pool.join();
            joined->set_value();
        });
        if (done.wait_for(limit) == std::future_status::ready) {
            joiner.join();
            return true;
        }
        joiner.detach();
        return false;
    }

    void schedule_expiry(std::chrono::steady_clock::duration delay) {
        expiry_timer.expires_after(delay);
        expiry_timer.async_wait([this](boost::system::error_code ec) {
            if (ec) return;
            net::post(pool, [this] {
                try {
                    ctx->state->uploads.expire(*ctx->state->local_store, options.upload_max_age);
                    // Library nodes idle past their time go even when no plan
                    // comes; while a plan holds the worker, the next check does it.
                    if (std::unique_lock worker(ctx->state->worker_mutex, std::try_to_lock); worker)
                        ctx->state->worker.trim_library();
                } catch (...) {
                    log(wire::LogLevel::Error, "store expiry check failed");
                }
                checks.fetch_add(1);
                net::post(ioc, [this] { schedule_expiry(options.expiry_interval); });
            });
        });
    }

    // The values the store keeps for reuse hold room in the budget, which
    // asks them to go when it finds too little, and go at their time though
    // nothing is stored after them: each keep sets the timer for the oldest.
    void watch_kept() {
        const auto& store = ctx->state->local_store;
        if (!store || !store->recent()) return;
        keep_values_within(*ctx->budget, store);
        store->recent()->set_watch(
            [this](store::RecentValues::Clock::time_point) { net::post(kept_strand, [this] { schedule_kept(); }); });
    }

    // On kept_strand.
    void schedule_kept() {
        const auto next = ctx->state->local_store->recent()->next_expiry();
        if (!next) return (void)kept_timer.cancel();
        kept_timer.expires_at(*next);
        kept_timer.async_wait([this](boost::system::error_code ec) {
            if (ec) return;
            // Freed on the blocking pool: freeing a large value takes a while.
            net::post(pool, [this] {
                try {
                    if (ctx->state->local_store->recent()->expire() > 0) release_free_memory();
                } catch (...) {
                    log(wire::LogLevel::Error, "expiry of kept values failed");
                }
                net::post(kept_strand, [this] { schedule_kept(); });
            });
        });
    }

    // Idle streams are ended on the blocking pool: their children are shut down there.
    void schedule_stream_check() {
        stream_timer.expires_after(options.stream_check_interval);
        stream_timer.async_wait([this](boost::system::error_code ec) {
            if (ec) return;
            net::post(pool, [this] {
                try {
                    if (std::size_t n = expire_idle_streams(*ctx->state, options.stream_max_idle,
                                                            options.stream_orphan_grace))
                        log(wire::LogLevel::Info, "Ended " + std::to_string(n) + " idle streams");
                } catch (...) {
                    log(wire::LogLevel::Error, "idle stream check failed");
                }
                stream_checks.fetch_add(1);
                net::post(ioc, [this] { schedule_stream_check(); });
            });
        });
    }

    void run_io() {
        // No exception leaves the thread: a handler that throws loses its
        // own connection, and the thread goes back to serving the others.
        for (;;) {
            try {
                ioc.run();
                return;
            } catch (const std::exception& e) {
                log(wire::LogLevel::Error, std::string("connection handler failed: ") + e.what());
            } catch (...) {
                log(wire::LogLevel::Error, "connection handler failed");
            }
        }
    }
};

WorkerServer::WorkerServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<WorkerServer>> WorkerServer::start(std::shared_ptr<ServerState> state, ServerOptions options) {
    // A worker that could not take its fixed directories would lose track
    // of what earlier runs left there: it does not serve.
    if (const auto& refused = state->worker.directory_error()) return std::unexpected(*refused);
    options.limits = detail::with_memory_bounds(options.limits, state->worker.capabilities().ram_bytes);
    auto impl = std::make_unique<Impl>(std::move(options));
    auto& o = impl->options;
    const auto where = o.host + ":" + std::to_string(o.port);
    auto then = o.on_shutdown ? o.on_shutdown : std::function<void()>([] { exit_after_shutdown(); });
    auto on_shutdown = std::function<void()>([p = impl.get(), then] { p->shut_down(then); });
    impl->ctx = std::make_shared<detail::ServerContext>(
        std::move(state), impl->pool.get_executor(), impl->stream_pool, impl->preparation_pool, o.limits,
        MemoryBudget::make(o.limits.memory_budget_bytes), std::move(on_shutdown));

    boost::system::error_code ec;
    const auto address = net::ip::make_address(o.host, ec);
    if (ec) return std::unexpected(VornError::other("bind " + where + ": " + ec.message()));
    impl->listener = std::make_shared<detail::Listener>(impl->ioc, impl->ctx);
    VORN_CHECK(impl->listener->open(tcp::endpoint(address, o.port), where));
    impl->port = impl->listener->port();
    if (o.on_bound) o.on_bound(impl->port);
    impl->listener->run();
    impl->schedule_expiry(std::chrono::steady_clock::duration::zero());
    impl->schedule_stream_check();
    impl->watch_kept();
    const unsigned n = o.io_threads ? o.io_threads : std::max(2U, std::thread::hardware_concurrency());
    impl->threads.reserve(n);
    for (unsigned i = 0; i < n; ++i) impl->threads.emplace_back([p = impl.get()] { p->run_io(); });
    return std::unique_ptr<WorkerServer>(new WorkerServer(std::move(impl)));
}

WorkerServer::~WorkerServer() {
    stop();
    if (impl_->left_running) (void)impl_.release();
}

std::uint16_t WorkerServer::port() const { return impl_->port; }
const std::shared_ptr<ServerState>& WorkerServer::state() const { return impl_->ctx->state; }
std::size_t WorkerServer::open_connections() const { return impl_->ctx->sessions.load(); }
std::uint64_t WorkerServer::expiry_checks() const { return impl_->checks.load(); }
std::uint64_t WorkerServer::memory_held() const { return impl_->ctx->budget->in_use(); }
std::uint64_t WorkerServer::memory_held_peak() const { return impl_->ctx->budget->peak(); }
MemoryBudget::Audit WorkerServer::memory_audit() const { return impl_->ctx->budget->audit(); }
std::uint64_t WorkerServer::stream_checks() const { return impl_->stream_checks.load(); }

void WorkerServer::stop() {
    std::thread shutting_down;
    {
        std::lock_guard lock(impl_->stop_mutex);
        if (impl_->stopped) return;
        impl_->stopped = true;
        shutting_down = std::move(impl_->shutdown_thread);
    }
    if (shutting_down.joinable()) {
        // Called from on_shutdown itself: that thread ends on its own.
        if (shutting_down.get_id() == std::this_thread::get_id()) {
            shutting_down.detach();
        } else {
            shutting_down.join();
        }
    }
    impl_->wind_down();
    // Nothing stored from here on sets the timer of a server that has gone.
    if (auto* kept = impl_->ctx->state->local_store->recent()) kept->set_watch({});
    impl_->work.reset();
    impl_->ioc.stop();
    for (auto& t : impl_->threads) t.join();
    impl_->threads.clear();
    impl_->listener->close();
    impl_->pool.stop();
    impl_->stream_pool.stop();
    impl_->preparation_pool.stop();
    if (impl_->join_pools(kStopJoinWait)) {
        impl_->ctx->worker_queue.reset();
    } else {
        log(wire::LogLevel::Warn, "Stopped with blocking work still running; it is left to the process's end");
        impl_->left_running = true;
    }
    {
        // Under the lock, so that wait() cannot miss the notification.
        std::lock_guard lock(impl_->stop_mutex);
        impl_->finished = true;
        impl_->stopped_cv.notify_all();
    }
}

void WorkerServer::wait() {
    std::unique_lock lock(impl_->stop_mutex);
    impl_->stopped_cv.wait(lock, [&] { return impl_->finished; });
}

}  // namespace vorn::server
