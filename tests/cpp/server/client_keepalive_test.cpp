// The client's pings against the worker as built: a plan that runs far longer
// than the client's silence limit is waited for, because the worker's session
// keeps reading (and so answers pings) while the plan runs; so is a stream
// whose chunk runs long while later chunks wait, because the session, which
// then reads no further, sends pongs of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "python_support.hpp"
#include "server_fixture.hpp"
#include "server_test_support.hpp"
#include "vorn/client/plan_exchange.hpp"
#include "vorn/client/stream_client.hpp"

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

// Pings every 100 ms, given up after a second without a byte: no pong or
// heartbeat that a loaded machine delays comes that late. The client gives
// up of its own accord three such seconds after the filter started, so a
// wait that lasts until then was bridged by what the worker sent.
constexpr auto kSilenceLimit = 1s;
constexpr auto kWaited = 3 * kSilenceLimit;

client::WorkerCallOptions keepalive_options(const std::filesystem::path& mark,
                                            std::shared_ptr<std::optional<Clock::time_point>> started) {
    client::WorkerCallOptions options;
    options.ws.ping_interval = 100ms;
    options.ws.silence_limit = kSilenceLimit;
    options.ws.interrupted = [mark, started] {
        if (!*started && !read_file(mark).empty()) *started = Clock::now();
        return *started && Clock::now() - **started > kWaited;
    };
    return options;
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

    // The plan runs (never returning) until the client gives up of its own accord.
    auto started = std::make_shared<std::optional<Clock::time_point>>();
    const auto begin = Clock::now();
    auto run = client::run_plan_on_worker(client::WorkerEntry{"ws://127.0.0.1:" + std::to_string(served.port()),
                                                              std::nullopt, {}},
                                          plan, keepalive_options(mark, started));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "interrupted");
    EXPECT_LT(Clock::now() - begin, 60s);
    ::unsetenv("VORN_TEST_HANG_MARK");
}

TEST_F(ClientKeepaliveTest, AStreamWaitingBehindALongChunkIsNotCut) {
    struct Case {
        std::chrono::milliseconds heartbeat;
        bool waited;  // else taken for a silent worker
    };
    const Case cases[] = {{100ms, true}, {0ms, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.heartbeat.count());
        const auto mark = root.path() / ("stream-hang-" + std::to_string(c.heartbeat.count()));
        ::setenv("VORN_TEST_HANG_MARK", mark.c_str(), 1);
        test::ServedConfig config;
        config.limits.busy_heartbeat = c.heartbeat;
        test::ServedWorker served(config);
        SerializedPlan plan = testing::chain_plan({"h"}, "stream-long");
        plan.filters = {filter("h", "Hang")};
        // The first chunk never returns; the others and the end wait behind
        // it, more than the session keeps ahead, so it stops reading.
        std::vector<Value> chunks(8, testing::vec({1}));

        auto started = std::make_shared<std::optional<Clock::time_point>>();
        const std::string address = "ws://127.0.0.1:" + std::to_string(served.port());
        auto out = client::stream_on_worker(client::WorkerEntry{address, std::nullopt, {}}, plan, chunks,
                                            keepalive_options(mark, started));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message(),
                  c.waited ? std::string("interrupted")
                           : "stream error: " + address + ": no answer for 1 s (pings every 100 ms unanswered)");
        // The hung chunk's child goes, so the worker can stop.
        if (const std::string pid = read_file(mark); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
    ::unsetenv("VORN_TEST_HANG_MARK");
}

}  // namespace
}  // namespace vorn::server
