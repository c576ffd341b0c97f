// GrowingPool: threads for work that may block for as long as it likes (a
// stream's chunk in a filter that never returns), started only as work needs
// them: a task posted while every thread is busy starts one more, up to a
// cap, so an idle worker holds none. A thread, once started, stays until the
// pool stops.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::server::detail {

class GrowingPool {
public:
    using Task = std::move_only_function<void()>;

    explicit GrowingPool(std::size_t max_threads) : max_threads_(max_threads) {}
    // Stops and joins.
    ~GrowingPool();
    GrowingPool(const GrowingPool&) = delete;
    GrowingPool& operator=(const GrowingPool&) = delete;

    // Runs `task` on a free thread, a new one while fewer than the cap run,
    // else once a thread is free. Dropped unrun once the pool has stopped.
    void post(Task task);
    // Tasks not started yet are dropped; running ones finish on their own.
    void stop();
    // Waits for every thread to end (after stop(); never from a pool thread).
    void join();
    // Threads started so far.
    std::size_t threads() const;

private:
    void run();

    const std::size_t max_threads_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopped_ = false;
};

}  // namespace vorn::server::detail
