// What the tests of the worker's Python children share: the processes below
// this one, plans of test filters, and a worker whose keeper checks its
// children often.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/watched_process.hpp"
#include "python_support.hpp"
#include "server_test_support.hpp"
#include "vorn/host/children/child_keeper.hpp"
#include "vorn/server/worker.hpp"

namespace vorn::server::testing {

using namespace std::chrono_literals;

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The children of this process (of every thread), zombies included, and
// theirs: a fork server's children are the worker's too.
inline std::vector<pid_t> own_children() {
    std::vector<pid_t> pids;
    std::vector<std::filesystem::path> parents{"/proc/self"};
    while (!parents.empty()) {
        const auto parent = parents.back();
        parents.pop_back();
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(parent / "task", ec)) {
            std::ifstream in(task.path() / "children");
            for (pid_t pid; in >> pid;) {
                pids.push_back(pid);
                parents.push_back("/proc/" + std::to_string(pid));
            }
        }
    }
    return pids;
}

inline char process_state(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

inline std::size_t zombies() {
    std::size_t n = 0;
    for (pid_t pid : own_children()) n += process_state(pid) == 'Z';
    return n;
}

inline std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

inline bool gone(pid_t pid) { return ::kill(pid, 0) != 0 || process_state(pid) == 'Z'; }

using test_support::Watched;

inline Value inline_output(const PlanResult& r) {
    EXPECT_TRUE(r.is_success()) << r.debug();
    if (!r.is_success()) return Value::empty();
    return std::get<OutputDelivery::Inline>(r.as_success()->output.v).value;
}

inline SerializedPlan plan_of(std::vector<SerializedFilter> filters, std::vector<std::string> ids, Value input,
                              std::string plan_id = "p") {
    SerializedPlan plan = chain_plan(ids, std::move(plan_id));
    plan.filters = std::move(filters);
    plan.input = InputSource::inline_value(std::move(input));
    return plan;
}

inline SerializedPlan fit_plan(std::vector<SerializedFilter> filters, Value input) {
    std::vector<std::string> ids;
    for (const auto& f : filters) ids.push_back(f.node_id);
    SerializedPlan plan = plan_of(std::move(filters), ids, std::move(input));
    plan.mode = ExecutionMode::fit();
    return plan;
}

// The direct children of this process (the fork server, children started
// on demand) and the children of a given one.
inline std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> pids;
    std::error_code ec;
    const std::filesystem::path base = parent == 0 ? "/proc/self" : "/proc/" + std::to_string(parent);
    for (const auto& task : std::filesystem::directory_iterator(base / "task", ec)) {
        std::ifstream in(task.path() / "children");
        for (pid_t pid; in >> pid;) pids.push_back(pid);
    }
    return pids;
}

// A clock the test moves by hand, for the keeper's lifetimes.
class ManualClock {
public:
    void advance(std::chrono::steady_clock::duration d) { now_->store(now_->load() + d); }
    std::function<std::chrono::steady_clock::time_point()> reader() const {
        return [now = now_] { return now->load(); };
    }

private:
    std::shared_ptr<std::atomic<std::chrono::steady_clock::time_point>> now_ =
        std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(std::chrono::steady_clock::now());
};

// Spares waiting for each interpreter once a plan has run.
constexpr std::size_t kSpares = host::kSparesPerInterpreter;

inline host::ChildKeeperOptions quick_checks() {
    host::ChildKeeperOptions o;
    o.check_interval = 20ms;
    return o;
}

class WorkerChildrenTest : public PythonWorkerTest {
protected:
    TempRoot root;
    Worker worker{"w1", Capabilities{}, root.path(), quick_checks()};

    // Waits until every child let go of has been ended and the next spare is up.
    void settle(const Worker& w) { w.children().settle(); }
};

}  // namespace vorn::server::testing
