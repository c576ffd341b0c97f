// GrowingPool: threads for work that may block for as long as it likes (a
// stream's chunk in a filter that never returns), started only as work needs
// them: a task posted while every thread is busy starts one more, up to a
// cap. A thread left without work for the pool's idle time ends, so a burst
// of work leaves no threads behind it and an idle worker holds none; stop()
// and join() still end and join every thread the pool ever started.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::server {

// How long a pool thread waits for work before it ends.
inline constexpr std::chrono::seconds kPoolThreadIdleTime{60};

class GrowingPool {
public:
    using Task = std::move_only_function<void()>;

    explicit GrowingPool(std::size_t max_threads,
                         std::chrono::steady_clock::duration idle_time = kPoolThreadIdleTime)
        : max_threads_(max_threads), idle_time_(idle_time) {}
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
    // Threads running now, busy or waiting for work (not those that ended idle).
    std::size_t threads() const;

private:
    void run();
    // Joins the threads that ended idle; they hold no lock and run no more
    // of the pool's code, so this waits only for them to leave their start
    // function. Called with `mutex_` not held.
    static void join_all(std::vector<std::thread>& threads);

    const std::size_t max_threads_;
    const std::chrono::steady_clock::duration idle_time_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    // A list, so that a thread's own entry stays where it is while others
    // come and go, and it can find and take it out when it ends idle.
    std::list<std::thread> threads_;
    // Threads that ended idle, to be joined by the next post() or join().
    std::vector<std::thread> ended_;
    std::size_t idle_ = 0;
    bool stopped_ = false;
};

}  // namespace vorn::server
