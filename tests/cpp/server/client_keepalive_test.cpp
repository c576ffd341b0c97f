// The client's pings against the worker as built: a plan that runs far longer
// than the client's silence limit is waited for, because the worker's session
// keeps reading (and so answers pings) while the plan runs; so is a stream
// whose chunk runs long while later chunks wait, and a plan whose message
// waits for room in the worker's memory, because the session, which then
// reads no further, sends pongs of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "python_support.hpp"
#include "raw_ws_peer.hpp"
#include "server_fixture.hpp"
#include "server_test_support.hpp"
#include "vorn/client/plan_exchange.hpp"
#include "vorn/client/stream_client.hpp"
#include "vorn/protocol/message_estimate.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"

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

// Pings every 100 ms, given up after five seconds without a byte: no pong or
// heartbeat that a loaded machine delays comes that late. The client gives
// up of its own accord three such limits after the filter started, so a
// wait that lasts until then was bridged by what the worker sent.
constexpr auto kSilenceLimit = 5s;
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
    auto run = client::run_plan_on_worker(client::WorkerEntry{"ws://127.0.0.1:" + std::to_string(served.port()),
                                                              std::nullopt, {}},
                                          plan, keepalive_options(mark, started));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "interrupted");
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
                           : "stream error: " + address + ": no answer for 5 s (pings every 100 ms unanswered)");
        // The hung chunk's child goes, so the worker can stop.
        if (const std::string pid = read_file(mark); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
    ::unsetenv("VORN_TEST_HANG_MARK");
}

// A plan whose message fits the worker's memory budget alone, but not beside
// what another connection holds, waits in the worker's line, its session
// reading nothing and sending a pong at each heartbeat. The client takes those
// for signs of life, not for the end of the connection: the plan is served
// once the other connection lets go, or, when that takes longer than the
// worker lets a message wait, the client says why the worker refused it.
// Either wait lasts past the client's silence limit, so only the worker's
// pongs can have bridged it.
TEST_F(ClientKeepaliveTest, APlanThatWaitsForTheWorkersMemoryIsServedOrToldWhy) {
    struct Case {
        const char* name;
        std::chrono::seconds room_wait;
        bool served;
    };
    const Case cases[] = {{"served once there is room", 600s, true}, {"refused after its wait", 2s, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SerializedPlan plan = testing::chain_plan({"a"}, "waits-for-memory");
        plan.filters = {filter("a", "AddOne")};
        std::vector<double> xs(1000);
        for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = static_cast<double>(i);
        plan.input = InputSource::inline_value(testing::vec(xs));
        // What the worker sets aside for the plan's message: its bytes and
        // what decoding them builds. Another connection holds that much of a
        // budget half as large again, so the message waits.
        const std::string message = CoordinatorToWorker{CoordinatorToWorker::AssignPlan{plan}}.serialize();
        const auto estimate = estimate_control_message(message);
        const std::uint64_t need = message.size() + estimate.decoding + estimate.text;
        const std::uint64_t budget = need + need / 2;

        test::ServedConfig config;
        config.limits.memory_budget_bytes = budget;
        config.limits.busy_heartbeat = 100ms;
        config.limits.room_wait = c.room_wait;
        test::ServedWorker served(config);
        // The holder's message keeps coming, a byte at a time: it is not
        // cut for its idle limit, so only its going or the wait ends it.
        test::RawWsPeer holder(served.port());
        ASSERT_TRUE(holder.upgraded());
        const std::size_t trickled = std::min<std::size_t>(need / 2, 10'000);
        ASSERT_TRUE(holder.send(test::RawWsPeer::head(test::kTextOpcode, false, need) +
                                std::string(need - trickled, ' ')));
        ASSERT_TRUE(test::ServedWorker::eventually([&] { return served.server->memory_held() == need; }));
        test::Trickle trickle(holder, trickled);

        client::WorkerCallOptions options;
        options.ws.ping_interval = 100ms;
        options.ws.silence_limit = kSilenceLimit;
        // Whatever fails below, the call ends in time (the future waits for it).
        const auto give_up = Clock::now() + test::kWait;
        options.ws.interrupted = [give_up] { return Clock::now() > give_up; };
        const std::string address = "ws://127.0.0.1:" + std::to_string(served.port());
        auto run = std::async(std::launch::async, [&] {
            return client::run_plan_on_worker(client::WorkerEntry{address, std::nullopt, {}}, plan, options);
        });
        ASSERT_TRUE(test::ServedWorker::eventually([&] { return served.server->memory_audit().waiting == 1; }));
        if (c.served) {
            // Held past the client's silence limit, then let go.
            std::this_thread::sleep_for(kWaited);
            trickle.stop();
            holder.close();
        }
        ASSERT_EQ(run.wait_for(test::kWait), std::future_status::ready);
        auto out = run.get();
        if (c.served) {
            ASSERT_TRUE(out) << out.error().message();
            for (double& x : xs) x += 1;
            EXPECT_EQ(out->output, testing::vec(xs));
        } else {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().message(),
                      "worker closed without result: message refused after 2 s of waiting for memory: it needs " +
                          std::to_string(need) + " bytes, " + std::to_string(budget - need) + " of " +
                          std::to_string(budget) + " are free");
        }
    }
}

}  // namespace
}  // namespace vorn::server
