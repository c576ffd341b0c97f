#include "growing_pool.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "vorn/server/server_log_target.hpp"
#include "vorn/wire/log.hpp"

namespace vorn::server::detail {

GrowingPool::~GrowingPool() {
    stop();
    join();
}

void GrowingPool::post(Task task) {
    std::unique_lock lock(mutex_);
    if (stopped_) {
        lock.unlock();
        return;  // `task` goes here, outside the lock (it may hold a session)
    }
    tasks_.push_back(std::move(task));
    if (tasks_.size() <= idle_) {
        wake_.notify_one();
        return;
    }
    if (threads_.size() >= max_threads_) return;  // the next free thread takes it
    try {
        threads_.emplace_back([this] { run(); });
    } catch (const std::system_error& e) {
        // Out of threads: the task waits for one that is running.
        wire::log_event(wire::LogLevel::Warn, kServerLogTarget,
                        std::string("could not start a stream thread: ") + e.what());
    }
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
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
}

std::size_t GrowingPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void GrowingPool::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [&] { return stopped_ || !tasks_.empty(); });
        --idle_;
        if (stopped_) return;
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

}  // namespace vorn::server::detail
