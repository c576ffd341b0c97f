// The keeper with a stopped fork server. Stopped while a plan runs in a
// child of its, it is retired, not killed: the plan returns its result, new
// takes are served by a new server, and the retired one ends once its last
// child has. Stopped with its spares between two plans, the next take finds
// a spare that does not answer and a server that does not report that
// spare's end once it is killed; neither holds the take, nor the end thread
// after it. Killed outright with its spares, it is one line in the log.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/hang_deadline.hpp"
#include "common/watched_process.hpp"
#include "log_capture.hpp"
#include "python_fixture.hpp"
#include "vorn/host/children/child_keeper.hpp"

namespace vorn::host {
namespace {

using namespace std::chrono_literals;
using testing::PythonChildTest;

Value tensor(std::vector<double> values) {
    auto n = values.size();
    return Value::tensor(std::move(values), {n});
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> kids;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "children");
        for (pid_t kid; in >> kid;) kids.push_back(kid);
    }
    return kids;
}

// Processes stopped by the test, resumed if the test gives up on them (so a
// hang it found ends), and watched to their end.
class Stopped {
public:
    void stop(pid_t pid) {
        watched_.push_back(std::make_unique<test_support::Watched>(pid));
        pids_.push_back(pid);
        ::kill(pid, SIGSTOP);
    }
    void resume() const {
        for (pid_t pid : pids_) ::kill(pid, SIGCONT);
    }
    bool all_ended_within(std::chrono::milliseconds limit) const {
        for (const auto& w : watched_)
            if (!w->ended_within(limit)) return false;
        return true;
    }
    std::size_t size() const { return pids_.size(); }
    ~Stopped() { resume(); }  // a test that gave up leaves nothing stopped

private:
    std::vector<pid_t> pids_;
    std::vector<std::unique_ptr<test_support::Watched>> watched_;
};

class KeeperStoppedReaperTest : public PythonChildTest {
protected:
    static ChildKeeperOptions options() {
        ChildKeeperOptions o;
        o.answer_limit = 500ms;
        o.check_interval = 20ms;
        return o;
    }
    // The fork server, once the first take's spares wait: the one child of
    // this process that lives.
    static std::optional<pid_t> server_once_spares_wait(ChildKeeper& keeper) {
        keeper.settle();
        const auto deadline = std::chrono::steady_clock::now() + test_support::kHangDeadline;
        while (keeper.spares() < kSparesPerInterpreter && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        std::vector<pid_t> servers;
        for (pid_t pid : testing::child_pids())
            if (testing::alive(pid)) servers.push_back(pid);
        if (keeper.spares() != kSparesPerInterpreter || servers.size() != 1) return std::nullopt;
        return servers[0];
    }
};

double member(const Value& v, std::string_view key) {
    const wire::Json* m = v.is_json() ? v.as_json().get(key) : nullptr;
    return m && m->is_number() ? m->to_f64() : 0;
}

// Whether stopped, wedged or only slow (the worker cannot tell), a fork
// server that does not answer is retired: the plan running in its child
// returns its result, new takes are served meanwhile by a new server, and
// the retired server ends once its last child has ended.
TEST_F(KeeperStoppedReaperTest, AStoppedForkServerIsRetiredWhileThePlanInItsChildRunsToItsResult) {
    ChildKeeper keeper(options());
    testing::TempDir dir;
    const auto inside = dir.path / "inside";
    auto plan = keeper.take("python3", {filter("g", "Gate")});
    ASSERT_TRUE(plan) << plan.error().message();
    const auto found = server_once_spares_wait(keeper);
    ASSERT_TRUE(found) << "one fork server, its spares waiting";
    const pid_t first = *found;
    const test_support::Watched first_end(first);
    auto forwarding = std::async(std::launch::async, [&] {
        MutexLock lock((*plan)->mutex);
        return (*plan)->process.forward("g", testing::inside_marker(inside), Value::empty());
    });
    ASSERT_TRUE(testing::wait_for_file(inside));

    test::LogCapture log;
    Stopped stopped;
    stopped.stop(first);
    // Takes meanwhile: the first ones may get a waiting spare of the stopped
    // server (its children are not stopped); the fork that renews it finds
    // the server silent, and a new server serves.
    auto served_by_new = std::async(std::launch::async, [&]() -> std::optional<pid_t> {
        for (int i = 0; i < 20; ++i) {
            auto child = keeper.take("python3", {filter("who", "Whoami")});
            if (!child) return std::nullopt;
            MutexLock lock((*child)->mutex);
            auto who = (*child)->process.forward("who", tensor({1}), Value::empty());
            if (!who) return std::nullopt;
            const auto parent = static_cast<pid_t>(member(*who, "parent"));
            if (parent != first) return parent;
            keeper.settle();
        }
        return std::nullopt;
    });
    if (served_by_new.wait_for(test_support::kHangDeadline) != std::future_status::ready) FAIL() << "takes held by the stopped server";
    const auto parent = served_by_new.get();
    ASSERT_TRUE(parent) << ::testing::PrintToString(log.messages());
    EXPECT_TRUE(testing::alive(*parent)) << "a new fork server";
    EXPECT_EQ(forwarding.wait_for(0s), std::future_status::timeout) << "the plan still runs";
    EXPECT_FALSE(first_end.ended()) << "the retired server is not ended while its child runs a plan";
    std::size_t retired = 0;
    for (const std::string& line : log.at(wire::LogLevel::Warn))
        retired += line.starts_with("fork server (python3) did not answer a fork within 500 ms (stopped or wedged); "
                                    "it is retired");
    EXPECT_EQ(retired, 1u) << ::testing::PrintToString(log.messages());

    std::ofstream(inside.string() + ".go").close();
    if (forwarding.wait_for(test_support::kHangDeadline) != std::future_status::ready) FAIL() << "the plan did not return";
    auto out = forwarding.get();
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(member(*out, "parent"), first) << "the plan ran in the retired server's child";
    plan = std::unexpected(VornError::other("let go of"));
    auto settling = std::async(std::launch::async, [&] { keeper.settle(); });
    if (settling.wait_for(test_support::kHangDeadline) != std::future_status::ready) FAIL() << "the ends held by the stopped server";
    EXPECT_TRUE(first_end.ended_within(test_support::kHangDeadline)) << "the retired server outlived its last child";
    EXPECT_TRUE(log.at(wire::LogLevel::Error).empty()) << ::testing::PrintToString(log.at(wire::LogLevel::Error));
    for (const std::string& line : log.messages()) EXPECT_EQ(line.find("crashed"), std::string::npos) << line;
}

// A fork server killed outright takes its waiting spares along: the
// operator reads one line that names it and them.
TEST_F(KeeperStoppedReaperTest, AKilledForkServerAndItsSparesAreOneLine) {
    ChildKeeper keeper(options());
    ASSERT_TRUE(keeper.take("python3", {filter("id", "Identity")}));
    const auto server = server_once_spares_wait(keeper);
    ASSERT_TRUE(server) << "one fork server, its spares waiting";
    std::vector<pid_t> spares = children_of(*server);
    ASSERT_EQ(spares.size(), kSparesPerInterpreter);
    test::LogCapture log;
    ASSERT_EQ(::kill(*server, SIGKILL), 0);
    // The check drops the spares before it tells of them (the count reaches
    // 0 first): the line itself is waited for.
    const std::string ended = "fork server (python3, pid " + std::to_string(*server) + ") ended";
    EXPECT_TRUE(log.wait_for(wire::LogLevel::Warn, [&](const std::string& m) { return m.starts_with(ended); }))
        << ::testing::PrintToString(log.messages());
    keeper.settle();
    // The spares in the order they were forked, which their pids need not keep.
    auto line = [&](pid_t a, pid_t b) {
        return ended + " (killed by signal 9), and with it its 2 waiting spares (pids " + std::to_string(a) + ", " +
               std::to_string(b) + "); the next plan starts its own";
    };
    const auto warned = log.at(wire::LogLevel::Warn);
    EXPECT_TRUE(warned == std::vector<std::string>{line(spares[0], spares[1])} ||
                warned == std::vector<std::string>{line(spares[1], spares[0])})
        << ::testing::PrintToString(warned);
}

TEST_F(KeeperStoppedReaperTest, AStoppedForkServerAndItsSparesHoldNeitherTheTakeNorTheEnds) {
    ChildKeeper keeper(options());
    const std::vector<ChildFilter> filters{filter("id", "Identity")};
    ASSERT_TRUE(keeper.take("python3", filters));
    const auto server = server_once_spares_wait(keeper);
    ASSERT_TRUE(server) << "one fork server, its spares waiting";

    Stopped stopped;
    stopped.stop(*server);
    for (pid_t spare : children_of(*server)) stopped.stop(spare);
    ASSERT_EQ(stopped.size(), 1 + kSparesPerInterpreter);

    test::LogCapture log;
    auto taking = std::async(std::launch::async, [&] { return keeper.take("python3", filters); });
    if (taking.wait_for(test_support::kHangDeadline) != std::future_status::ready) {
        stopped.resume();
        FAIL() << "take() held by the stopped fork server";
    }
    auto child = taking.get();
    ASSERT_TRUE(child) << child.error().message();
    {
        MutexLock lock((*child)->mutex);
        auto out = (*child)->process.forward("id", tensor({3}), Value::empty());
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(*out, tensor({3}));
    }
    child = std::unexpected(VornError::other("let go of"));
    auto settling = std::async(std::launch::async, [&] { keeper.settle(); });
    if (settling.wait_for(test_support::kHangDeadline) != std::future_status::ready) {
        stopped.resume();
        FAIL() << "the ends held by the stopped fork server";
    }
    EXPECT_TRUE(stopped.all_ended_within(test_support::kHangDeadline)) << "the stopped server and spares were left";
    EXPECT_TRUE(log.at(wire::LogLevel::Error).empty()) << ::testing::PrintToString(log.at(wire::LogLevel::Error));
    std::size_t retired = 0;
    for (const std::string& line : log.at(wire::LogLevel::Warn))
        retired += line.starts_with("fork server (python3)") && line.find("it is retired") != std::string::npos;
    EXPECT_LE(retired, 1u) << ::testing::PrintToString(log.messages());
}

}  // namespace
}  // namespace vorn::host
