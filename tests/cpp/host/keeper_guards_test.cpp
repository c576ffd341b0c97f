// The keeper's guard around a job about a key, on a live keeper: a job that
// throws while the log sink throws too costs the key its template for a
// while, never the plan nor the worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "python_fixture.hpp"
#include "vorn/host/children/child_keeper.hpp"

namespace vorn::host {
namespace {

using testing::PythonChildTest;

class KeeperGuardTest : public PythonChildTest {};

// The clock fails inside the take's table call (on the taking thread, once
// per plan) and the sink fails as the guard logs it. Before, the guard's log
// call threw from its catch and the exception left take(): on a worker's
// thread, the worker ended.
TEST_F(KeeperGuardTest, AJobThatThrowsWithASinkThatThrowsLeavesTheKeeperRunning) {
    std::atomic<bool> armed{false};
    const auto taking = std::this_thread::get_id();
    ChildKeeperOptions options;
    options.clock = [&armed, taking] {
        if (std::this_thread::get_id() == taking && armed.exchange(false))
            throw std::runtime_error("the clock failed");
        return std::chrono::steady_clock::now();
    };
    ChildKeeper keeper(options);
    test::ThrowingLog log;
    const std::vector<ChildFilter> filters{filter("id", "Identity")};
    for (int plan = 0; plan < 2; ++plan) {
        SCOPED_TRACE("plan " + std::to_string(plan));
        armed.store(true);
        Result<PythonProcessPtr> child = std::unexpected(VornError::other("not taken"));
        ASSERT_NO_THROW(child = keeper.take("python3", filters));
        ASSERT_TRUE(child) << child.error().message();
        EXPECT_FALSE(armed.load()) << "the clock failed inside the take";
    }
    EXPECT_GT(log.thrown(), 0) << "the guard logged through the failing sink";
}

}  // namespace
}  // namespace vorn::host
