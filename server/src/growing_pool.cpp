#include "vorn/server/growing_pool.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "vorn/server/server_log_target.hpp"
#include "vorn/wire/log.hpp"

namespace vorn::server {

GrowingPool::~GrowingPool() {
    stop();
    join();
}

void GrowingPool::post(Task task) {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        ended.swap(ended_);
        if (!stopped_) {
            tasks_.push_back(std::move(task));
            if (tasks_.size() <= idle_) {
                // A waiting thread takes it, also one whose idle time is up
                // and that has not taken the lock back yet: it looks for
                // work once more before it ends.
                wake_.notify_one();
            } else if (threads_.size() < max_threads_) {
                try {
                    threads_.emplace_back([this] { run(); });
                } catch (const std::system_error& e) {
                    // Out of threads: the task waits for one that is running,
                    // or for the next post to start one.
                    wire::log_event(wire::LogLevel::Warn, kServerLogTarget,
                                    std::string("could not start a stream thread: ") + e.what());
                }
            }
            // Else at the cap: the next free thread takes it.
        }
    }
    join_all(ended);
    // `task`, when the pool had stopped, goes here, outside the lock (it may hold a session).
}

void GrowingPool::stop() {
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        dropped.swap(tasks_);
    }
    wake_.notify_all();
}

void GrowingPool::join() {
    std::list<std::thread> threads;
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
        ended.swap(ended_);
    }
    for (std::thread& t : threads) t.join();
    join_all(ended);
}

std::size_t GrowingPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void GrowingPool::join_all(std::vector<std::thread>& threads) {
    for (std::thread& t : threads) t.join();
}

void GrowingPool::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        const bool woken = wake_.wait_for(lock, idle_time_, [&] { return stopped_ || !tasks_.empty(); });
        --idle_;
        if (stopped_) return;  // join() joins this thread where it stands
        if (!woken) {
            // Idle for the whole time, and nothing is queued: this is decided
            // under the lock that post() queues under, so a task posted
            // before now was taken, and one posted after sees one idle
            // thread fewer and starts a thread of its own. The thread's own
            // handle goes to the list of ended ones, for the next post() or
            // join() to join.
            const std::thread::id me = std::this_thread::get_id();
            for (auto it = threads_.begin(); it != threads_.end(); ++it) {
                if (it->get_id() == me) {
                    ended_.push_back(std::move(*it));
                    threads_.erase(it);
                    break;
                }
            }
            return;
        }
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A task's own failures are its to report; none leaves the thread.
        }
        task = nullptr;  // what it holds goes before the next wait
        lock.lock();
    }
}

}  // namespace vorn::server
