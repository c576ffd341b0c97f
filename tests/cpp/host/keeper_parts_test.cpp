// The keeper's small parts on their own: a bounded memory of keys that lets
// go of the least recently used one, and a job thread that runs its jobs in
// order, ticks on an idle keeper too and outlives a job that throws.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <stdexcept>

#include "common/hang_deadline.hpp"
#include "children/job_thread.hpp"
#include "log_capture.hpp"
#include "children/recent_map.hpp"

namespace vorn::host {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = test_support::kHangDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(RecentMap, LetsGoOfTheLeastRecentlyUsedKeyNotTheFirstByName) {
    RecentMap<int> seen(3);
    seen.touch("c") = 1;
    seen.touch("a") = 2;
    seen.touch("b") = 3;
    seen.touch("c");  // used again: "a" is now the least recent
    seen.touch("d") = 4;
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen.find("a"), nullptr);
    ASSERT_NE(seen.find("c"), nullptr);
    EXPECT_EQ(*seen.find("c"), 1);
    seen.find("b");  // a look without use keeps its place
    seen.touch("e");
    EXPECT_EQ(seen.find("b"), nullptr);
    EXPECT_NE(seen.find("d"), nullptr);
}

TEST(JobThread, RunsJobsInOrderAndSettles) {
    std::vector<int> ran;
    JobThread thread("test", 1h);
    for (int i = 0; i < 50; ++i) thread.post([&ran, i] { ran.push_back(i); });
    thread.settle();
    ASSERT_EQ(ran.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
}

// The tick comes whether or not there is work: lifetimes end on an idle keeper.
TEST(JobThread, TicksWithNothingToDo) {
    std::atomic<int> ticks{0};
    JobThread thread("test", 5ms, [&] { ticks.fetch_add(1); });
    EXPECT_TRUE(eventually([&] { return ticks.load() >= 3; }));
}

TEST(JobThread, StopHandsBackWhatDidNotRun) {
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    JobThread thread("test", 1h);
    thread.post([&] {
        started.store(true);
        while (!release.load()) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    int left_ran = 0;
    thread.post([&] { ++left_ran; });
    std::thread releaser([&] {
        std::this_thread::sleep_for(20ms);
        release.store(true);
    });
    auto left = thread.stop();
    releaser.join();
    EXPECT_FALSE(thread.post([] {})) << "a stopped thread takes no job";
    ASSERT_EQ(left.size(), 1u);
    left.front()();
    EXPECT_EQ(left_ran, 1);
}

// A job that throws (an unchecked lookup, memory running out) is logged at
// error level with the thread's name; the jobs after it still run, and so
// does the tick. Before, the exception escaped the thread and ended the
// whole worker with std::terminate.
TEST(JobThread, AJobThatThrowsIsLoggedAndTheThreadGoesOn) {
    test::LogCapture log;
    std::atomic<int> ticks{0};
    std::atomic<int> after{0};
    JobThread thread("start", 5ms, [&] {
        if (ticks.fetch_add(1) == 0) throw std::runtime_error("tick broke");
    });
    thread.post([] { throw std::out_of_range("map::at"); });
    thread.post([] { throw 42; });
    thread.post([&] { after.fetch_add(1); });
    thread.settle();
    EXPECT_EQ(after.load(), 1);
    EXPECT_TRUE(eventually([&] { return ticks.load() >= 3; })) << "the tick goes on after it threw";
    using wire::LogLevel;
    EXPECT_TRUE(log.has(LogLevel::Error, "the keeper's start thread: a job failed (map::at); the thread goes on"));
    EXPECT_TRUE(log.has(LogLevel::Error,
                        "the keeper's start thread: a job failed (an exception of unknown type); the thread goes on"));
    EXPECT_TRUE(log.has(LogLevel::Error,
                        "the keeper's start thread: its periodic check failed (tick broke); the thread goes on"));
}

// A log sink that throws while a job's or tick's exception is logged
// (Python's logging raising, say) costs the line, not the thread. Before, it
// escaped the last guard and ended the worker (std::terminate, rc 134).
TEST(JobThread, ASinkThatThrowsWhileAJobsExceptionIsLoggedLeavesTheThreadRunning) {
    test::ThrowingLog log;
    std::atomic<int> ticks{0};
    std::atomic<int> after{0};
    {
        JobThread thread("start", 5ms, [&] {
            ticks.fetch_add(1);
            throw std::runtime_error("tick broke");
        });
        thread.post([] { throw std::runtime_error("job broke"); });
        thread.post([&] { after.fetch_add(1); });
        thread.settle();
        EXPECT_EQ(after.load(), 1);
        EXPECT_TRUE(eventually([&] { return ticks.load() >= 3; })) << "the tick goes on";
    }
    EXPECT_GE(log.thrown(), 4);
}

TEST(JobThread, JobsLeftAtItsEndRunGuardedOnTheCallersThread) {
    test::LogCapture log;
    std::atomic<bool> release{false};
    int ran = 0;
    {
        JobThread thread("end", 1h);
        thread.post([&] {
            while (!release.load()) std::this_thread::sleep_for(1ms);
        });
        thread.post([] { throw std::runtime_error("left job broke"); });
        thread.post([&] { ++ran; });
        std::thread releaser([&] {
            std::this_thread::sleep_for(20ms);
            release.store(true);
        });
        thread.finish();
        releaser.join();
    }
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(log.has(wire::LogLevel::Error,
                        "the keeper's end thread: a job left at its stop failed (left job broke); the thread goes on"));
}

}  // namespace
}  // namespace vorn::host
