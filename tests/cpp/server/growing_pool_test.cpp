#include "common/hang_deadline.hpp"
#include "vorn/server/growing_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = test_support::kHangDeadline;

// Counts the tasks that have started, for a test to wait on.
class Started {
public:
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool reaches(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return count_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t count_ = 0;
};

// Tasks that wait until the test opens their gate. Declared after the pool,
// so that a test that stops early opens every gate before the pool joins.
class Gates {
public:
    explicit Gates(std::size_t n) : gates_(n), open_(n, false) {}
    ~Gates() {
        for (std::size_t i = 0; i < gates_.size(); ++i) open(i);
    }
    GrowingPool::Task task(std::size_t i, Started& started) {
        return [&started, held = gates_[i].get_future()] {
            started.add();
            held.wait();
        };
    }
    void open(std::size_t i) {
        if (open_[i]) return;
        open_[i] = true;
        gates_[i].set_value();
    }
    std::size_t size() const { return gates_.size(); }

private:
    std::vector<std::promise<void>> gates_;
    std::vector<bool> open_;
};

// Whether the pool's running threads come to `n`, by the deadline.
bool threads_come_to(const GrowingPool& pool, std::size_t n) {
    const auto end = Clock::now() + kDeadline;
    while (pool.threads() != n) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(GrowingPool, ThreadsBeyondThoseInUseEndAfterTheIdleTime) {
    Started started;
    GrowingPool pool(8, 20ms);
    Gates gates(5);
    for (std::size_t i = 0; i < gates.size(); ++i) pool.post(gates.task(i, started));
    ASSERT_TRUE(started.reaches(gates.size()));
    EXPECT_EQ(pool.threads(), gates.size());

    // Four tasks end; the thread still running the fifth stays.
    for (std::size_t i = 0; i + 1 < gates.size(); ++i) gates.open(i);
    EXPECT_TRUE(threads_come_to(pool, 1));
    gates.open(gates.size() - 1);
    EXPECT_TRUE(threads_come_to(pool, 0));

    // The pool starts threads again as work comes.
    pool.post([&started] { started.add(); });
    EXPECT_TRUE(started.reaches(gates.size() + 1));
}

TEST(GrowingPool, NoTaskIsLeftWithoutAThreadWhileIdleThreadsEnd) {
    // Tasks come at about the idle time apart, so that some are posted just
    // as a thread's idle time runs out: each must still run.
    Started started;
    GrowingPool pool(4, 1ms);
    std::size_t posted = 0;
    for (int round = 0; round < 300; ++round) {
        const int burst = 1 + round % 3;
        for (int i = 0; i < burst; ++i) pool.post([&started] { started.add(); });
        posted += static_cast<std::size_t>(burst);
        ASSERT_TRUE(started.reaches(posted)) << "round " << round;
        std::this_thread::sleep_for(std::chrono::microseconds(250 * (round % 9)));
    }
}

TEST(GrowingPool, StopAndJoinEndEveryThreadItStarted) {
    Started started;
    auto pool = std::make_unique<GrowingPool>(4, 10ms);
    Gates gates(1);
    pool->post(gates.task(0, started));
    ASSERT_TRUE(started.reaches(1));
    // A second thread for a quick task, which then ends idle while the
    // first still runs: it is joined with the rest.
    pool->post([&started] { started.add(); });
    ASSERT_TRUE(started.reaches(2));
    ASSERT_TRUE(threads_come_to(*pool, 1));

    pool->stop();
    std::thread opener([&gates] {
        std::this_thread::sleep_for(20ms);
        gates.open(0);
    });
    pool->join();  // waits for the running task
    opener.join();
    EXPECT_EQ(pool->threads(), 0u);
    pool.reset();  // a thread left unjoined would end the process here
}

}  // namespace
}  // namespace vorn::server
