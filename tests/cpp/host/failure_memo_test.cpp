// FailureMemo: a failure is remembered with its reason for one period, by
// key, and forgotten when the period is over.
#include <gtest/gtest.h>

#include "vorn/host/envs/failure_memo.hpp"

namespace vorn::host {
namespace {

using namespace std::chrono_literals;

class FailureMemoTest : public ::testing::Test {
protected:
    FailureMemo::Clock::time_point now = FailureMemo::Clock::now();
    FailureMemo memo{10min, [this] { return now; }};
};

TEST_F(FailureMemoTest, RemembersTheFirstReasonUntilThePeriodEnds) {
    EXPECT_EQ(memo.recent("a"), std::nullopt);
    memo.failed("a", "pip install failed: offline");
    now += 10min - 1ns;
    EXPECT_EQ(memo.recent("a"), "pip install failed: offline");
    EXPECT_EQ(memo.recent("b"), std::nullopt);
    now += 1ns;
    EXPECT_EQ(memo.recent("a"), std::nullopt);
    // Expired means forgotten, not failed again.
    now -= 1min;
    EXPECT_EQ(memo.recent("a"), std::nullopt);
}

TEST_F(FailureMemoTest, ALaterFailureRestartsThePeriod) {
    memo.failed("a", "first");
    now += 9min;
    memo.failed("a", "second");
    now += 9min;
    EXPECT_EQ(memo.recent("a"), "second");
}

}  // namespace
}  // namespace vorn::host
