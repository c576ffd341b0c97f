// The keeper with a stopped fork server: the server and the spares it forked
// are stopped (SIGSTOP) between two plans. The next take finds a spare that
// does not answer and a server that does not report that spare's end once
// it is killed; neither holds the take, nor the end thread after it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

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

private:
    std::vector<pid_t> pids_;
    std::vector<std::unique_ptr<test_support::Watched>> watched_;
};

class KeeperStoppedReaperTest : public PythonChildTest {};

TEST_F(KeeperStoppedReaperTest, AStoppedForkServerAndItsSparesHoldNeitherTheTakeNorTheEnds) {
    ChildKeeperOptions options;
    options.answer_limit = 500ms;
    options.check_interval = 20ms;
    ChildKeeper keeper(options);
    const std::vector<ChildFilter> filters{filter("id", "Identity")};
    ASSERT_TRUE(keeper.take("python3", filters));
    keeper.settle();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (keeper.spares() < kSparesPerInterpreter && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(keeper.spares(), kSparesPerInterpreter);
    std::vector<pid_t> servers;
    for (pid_t pid : testing::child_pids())
        if (testing::alive(pid)) servers.push_back(pid);
    ASSERT_EQ(servers.size(), 1u) << "the fork server";

    Stopped stopped;
    stopped.stop(servers[0]);
    for (pid_t spare : children_of(servers[0])) stopped.stop(spare);
    ASSERT_EQ(stopped.size(), 1 + kSparesPerInterpreter);

    test::LogCapture log;
    auto taking = std::async(std::launch::async, [&] { return keeper.take("python3", filters); });
    if (taking.wait_for(120s) != std::future_status::ready) {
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
    if (settling.wait_for(120s) != std::future_status::ready) {
        stopped.resume();
        FAIL() << "the ends held by the stopped fork server";
    }
    EXPECT_TRUE(stopped.all_ended_within(30s)) << "the stopped server and spares were left";
    EXPECT_TRUE(log.at(wire::LogLevel::Error).empty()) << ::testing::PrintToString(log.at(wire::LogLevel::Error));
    std::size_t replaced = 0;
    for (const std::string& line : log.at(wire::LogLevel::Warn))
        replaced += line.starts_with("fork server (python3)") && line.ends_with("it is replaced");
    EXPECT_LE(replaced, 1u) << ::testing::PrintToString(log.messages());
}

}  // namespace
}  // namespace vorn::host
