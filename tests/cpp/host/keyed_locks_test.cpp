// KeyedLocks: one holder per key at a time, other keys free, nothing kept
// once the last holder leaves.
#include "vorn/host/keyed_locks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <chrono>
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

TEST(KeyedLocks, WaiterGetsTheKeyWhenTheHolderLeaves) {
    KeyedLocks locks;
    std::atomic<bool> got{false};
    std::optional<KeyedLocks::Guard> held(locks.lock("k"));
    std::thread waiter([&] {
        KeyedLocks::Guard g = locks.lock("k");
        got = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(got);
    held.reset();
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(locks.active_keys(), 0U);
}

}  // namespace
}  // namespace vorn::host
