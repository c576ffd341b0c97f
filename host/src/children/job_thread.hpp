// JobThread: one thread of the keeper's and its queue of jobs, run one at a
// time in the order they were posted, with a tick between jobs every
// `tick_every` (lifetimes checked, say). Every wait of the thread has a
// deadline, so the tick comes on an idle keeper too. A job or tick that
// throws is logged at error level, with the thread's name, and the thread
// goes on with the next: no job's exception ends the worker. (The keeper's
// jobs catch their own first, to say what they were doing and to leave
// their key in a state the keeper can live with; this is the last guard.)
//
// Owns: the queue and the thread. Touched by any thread through post() and
// settle(), under `mutex_`; the jobs and the tick run on the thread alone.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "vorn/core/mutex.hpp"

namespace vorn::host {

class JobThread {
public:
    using Job = std::move_only_function<void()>;

    JobThread(std::string name, std::chrono::steady_clock::duration tick_every, std::function<void()> tick = {});
    // finish().
    ~JobThread();
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    // Queues `job`; false (and `job` dropped) once stopping.
    bool post(Job job) VORN_EXCLUDES(mutex_);
    // Returns once every job posted so far has run.
    void settle() const VORN_EXCLUDES(mutex_);
    // Takes no more jobs, lets the job in hand finish and joins the thread;
    // returns the jobs that did not run.
    std::deque<Job> stop() VORN_EXCLUDES(mutex_);
    // stop(), then the jobs left are run on the caller's thread, each
    // guarded as on the thread.
    void finish() VORN_EXCLUDES(mutex_);

private:
    void run() VORN_EXCLUDES(mutex_);
    // Runs `f`, logging what it throws; nothing escapes.
    template <class F>
    void guarded(std::string_view what, F&& f) const noexcept;

    const std::string name_;
    const std::chrono::steady_clock::duration tick_every_;
    const std::function<void()> tick_;
    mutable Mutex mutex_;
    CondVar wake_;
    mutable CondVar idle_;
    std::deque<Job> jobs_ VORN_GUARDED_BY(mutex_);
    bool running_job_ VORN_GUARDED_BY(mutex_) = false;
    bool stopping_ VORN_GUARDED_BY(mutex_) = false;
    std::thread thread_;  // started last, joined by stop()
};

}  // namespace vorn::host
