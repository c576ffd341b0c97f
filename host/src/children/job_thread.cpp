/*
 * Runs posted jobs in order on one worker thread, with a periodic tick between them. Posting and
 * stopping change the queue and flags under one mutex and signal `wake_`; the worker signals
 * `idle_` for settle(). Stopping leaves unstarted jobs in the queue, and finish() runs them on the
 * caller's thread after the join.
 */
#include "job_thread.hpp"

#include <exception>
#include <utility>

#include "keeper_log.hpp"

namespace vorn::host {

template <class F>
void JobThread::guarded(std::string_view what, F&& f) const noexcept {
    try {
        std::forward<F>(f)();
    } catch (...) {
        const std::exception_ptr e = std::current_exception();
        keeper_log_guarded(wire::LogLevel::Error, [&] {
            return "the keeper's " + name_ + " thread: " + std::string(what) + " failed (" + exception_text(e) +
                   "); the thread goes on";
        });
    }
}

JobThread::JobThread(std::string name, std::chrono::steady_clock::duration tick_every, std::function<void()> tick)
    : name_(std::move(name)), tick_every_(tick_every), tick_(std::move(tick)), thread_([this] { run(); }) {}

JobThread::~JobThread() { finish(); }

void JobThread::finish() {
    for (Job& job : stop()) guarded("a job left at its stop", [&job] { job(); });
}

bool JobThread::post(Job job) {
    {
        MutexLock lock(mutex_);
        if (stopping_) return false;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void JobThread::settle() const {
    MutexLock lock(mutex_);
    while ((!jobs_.empty() || running_job_) && !stopping_) idle_.wait(mutex_);
}

std::deque<JobThread::Job> JobThread::stop() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    idle_.notify_all();
    // Joined with the mutex released, since run() needs it to see `stopping_`. A later call finds
    // the thread not joinable and gets an empty queue.
    if (thread_.joinable()) thread_.join();
    MutexLock lock(mutex_);
    return std::exchange(jobs_, {});
}

void JobThread::run() {
    using Clock = std::chrono::steady_clock;
    auto next_tick = Clock::now() + tick_every_;
    for (;;) {
        Job job;
        {
            MutexLock lock(mutex_);
            while (jobs_.empty() && !stopping_ && Clock::now() < next_tick) {
                idle_.notify_all();
                wake_.wait_until(mutex_, next_tick);
            }
            if (stopping_) return;
            if (!jobs_.empty()) {
                job = std::move(jobs_.front());
                jobs_.pop_front();
                // Set under the same lock as the pop, so settle() can't see an empty queue while
                // this job has yet to run.
                running_job_ = true;
            }
        }
        // Checked before the job, so a queue that never empties can't starve the tick.
        if (Clock::now() >= next_tick) {
            if (tick_) guarded("its periodic check", tick_);
            // Counted from the tick's end: with a 5 s period, a tick running from 10 s to 12 s is
            // next due at 17 s.
            next_tick = Clock::now() + tick_every_;
        }
        if (job) {
            guarded("a job", [&job] {
                job();
                job = nullptr;  // what it held goes before the queue says it is idle
            });
            // A job that threw skipped the reset above, so it is released here, before the lock is
            // taken.
            job = nullptr;
            MutexLock lock(mutex_);
            running_job_ = false;
            if (jobs_.empty()) idle_.notify_all();
        }
    }
}

}  // namespace vorn::host
