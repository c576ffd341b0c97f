// The client's pings against the worker as built: a plan that runs far longer
// than the client's silence limit is waited for, because the worker's session
// keeps reading (and so answers pings) while the plan runs.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "python_support.hpp"
#include "server_fixture.hpp"
#include "server_test_support.hpp"
#include "vorn/client/plan_exchange.hpp"

namespace vorn::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ClientKeepaliveTest : public testing::PythonWorkerTest {
protected:
    testing::TempRoot root;
};

TEST_F(ClientKeepaliveTest, ALongPlanOnALiveWorkerIsNotCut) {
    const auto mark = root.path() / "hang-mark";
    ::setenv("VORN_TEST_HANG_MARK", mark.c_str(), 1);
    test::ServedWorker served;
    SerializedPlan plan = testing::chain_plan({"h"}, "hangs");
    plan.filters = {filter("h", "Hang")};
    plan.input = InputSource::inline_value(testing::vec({1}));

    // Silent for 400 ms would end the wait; the plan runs (never returning)
    // until the client gives up of its own accord, 2 s after it started.
    client::WorkerCallOptions options;
    options.ws.ping_interval = 100ms;
    options.ws.silence_limit = 400ms;
    std::optional<Clock::time_point> started;
    options.ws.interrupted = [&] {
        if (!started && !read_file(mark).empty()) started = Clock::now();
        return started && Clock::now() - *started > 2s;
    };
    const auto begin = Clock::now();
    auto run = client::run_plan_on_worker(client::WorkerEntry{"ws://127.0.0.1:" + std::to_string(served.port()),
                                                              std::nullopt, {}},
                                          plan, options);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "interrupted");
    EXPECT_LT(Clock::now() - begin, 60s);
    ::unsetenv("VORN_TEST_HANG_MARK");
}

}  // namespace
}  // namespace vorn::server
