// KeyedLocks: one holder per key at a time, other keys free, nothing kept
// once the last holder leaves.
#include "common/hang_deadline.hpp"
#include "vorn/host/keyed_locks.hpp"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn::host {
namespace {

using namespace std::chrono_literals;

TEST(KeyedLocks, SameKeyRunsOneAtATime) {
    KeyedLocks locks;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            KeyedLocks::Guard g = locks.lock("job-1");
            const int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {}
            std::this_thread::sleep_for(5ms);
            --inside;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(locks.active_keys(), 0U);
}

TEST(KeyedLocks, OtherKeysDoNotWait) {
    KeyedLocks locks;
    KeyedLocks::Guard held = locks.lock("a");
    std::atomic<bool> got_b{false};
    std::thread other([&] {
        KeyedLocks::Guard g = locks.lock("b");
        got_b = true;
    });
    other.join();  // would hang if "b" waited for "a"
    EXPECT_TRUE(got_b);
    EXPECT_EQ(locks.active_keys(), 1U);
}

// Whether thread `tid` of this process waits in the kernel on a futex, as a
// thread blocked on a mutex does (not merely sleeping or yielding).
bool blocked_on_futex(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return static_cast<bool>(file >> number) && number == SYS_futex;
}

TEST(KeyedLocks, WaiterGetsTheKeyWhenTheHolderLeaves) {
    KeyedLocks locks;
    std::atomic<bool> got{false};
    std::atomic<pid_t> waiter_tid{0};
    std::optional<KeyedLocks::Guard> held(locks.lock("k"));
    std::thread waiter([&] {
        waiter_tid = ::gettid();
        KeyedLocks::Guard g = locks.lock("k");
        got = true;
    });
    // Checked once the waiter is blocked in its lock (or has got through it,
    // which is the fault), not after a guess at how long that takes.
    bool waiting = false;
    for (const auto deadline = std::chrono::steady_clock::now() + test_support::kHangDeadline;
         !waiting && !got && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
        waiting = waiter_tid != 0 && blocked_on_futex(waiter_tid);
    }
    EXPECT_TRUE(waiting) << "the waiter never blocked in its lock";
    EXPECT_FALSE(got);
    held.reset();
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(locks.active_keys(), 0U);
}

}  // namespace
}  // namespace vorn::host
