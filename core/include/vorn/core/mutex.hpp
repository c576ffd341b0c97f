// Mutex, MutexLock and CondVar: a mutex that clang's thread-safety analysis
// knows as a capability. A member declared VORN_GUARDED_BY(mutex_) may only
// be touched with mutex_ held, and a function declared VORN_REQUIRES(mutex_)
// only called so; a clang build with -Wthread-safety proves it at compile
// time (other compilers ignore the attributes). libstdc++'s std::mutex
// carries no such attribute, hence this thin wrapper. It is a standard
// lockable (lock, unlock, try_lock), so std::lock_guard and std::unique_lock
// work with it too; code the analysis checks holds it with MutexLock, which
// the analysis follows.
//
// Waits go through CondVar with the Mutex itself, never through a
// std::unique_lock the analysis cannot follow. A wait's condition is written
// as a loop at the call site, where the analysis sees the lock held:
//
//     MutexLock lock(mutex_);
//     while (jobs_.empty() && !stopping_) wake_.wait(mutex_);
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VORN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VORN_THREAD_ANNOTATION(x)
#endif

#define VORN_CAPABILITY(name) VORN_THREAD_ANNOTATION(capability(name))
#define VORN_SCOPED_CAPABILITY VORN_THREAD_ANNOTATION(scoped_lockable)
#define VORN_GUARDED_BY(m) VORN_THREAD_ANNOTATION(guarded_by(m))
#define VORN_PT_GUARDED_BY(m) VORN_THREAD_ANNOTATION(pt_guarded_by(m))
#define VORN_REQUIRES(...) VORN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VORN_EXCLUDES(...) VORN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VORN_ACQUIRE(...) VORN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VORN_RELEASE(...) VORN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VORN_TRY_ACQUIRE(...) VORN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VORN_NO_THREAD_SAFETY_ANALYSIS VORN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vorn {

class VORN_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() VORN_ACQUIRE() { mutex_.lock(); }
    void unlock() VORN_RELEASE() { mutex_.unlock(); }
    // Held when it returns true: for a caller that has something better to
    // do than wait (std::unique_lock with std::try_to_lock works too).
    bool try_lock() VORN_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    friend class CondVar;
    std::mutex mutex_;
};

// Holds a Mutex for its scope.
class VORN_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) VORN_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() VORN_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

// A condition variable whose waits take the Mutex they release while
// waiting and hold again when they return.
class CondVar {
public:
    void notify_one() noexcept { cv_.notify_one(); }
    void notify_all() noexcept { cv_.notify_all(); }

    void wait(Mutex& mutex) VORN_REQUIRES(mutex) {
        std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
        cv_.wait(held);
        held.release();
    }

    // False when the deadline passed first (a wake-up may still be spurious:
    // the caller looks at its condition either way).
    template <class Clock, class Duration>
    bool wait_until(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline) VORN_REQUIRES(mutex) {
        std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
        const bool woken = cv_.wait_until(held, deadline) == std::cv_status::no_timeout;
        held.release();
        return woken;
    }

private:
    std::condition_variable cv_;
};

}  // namespace vorn
