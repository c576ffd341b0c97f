// The life of the worker's Python children: a plan's child ends with the plan
// and the library's filters run later in a new child with their states; a
// stream's children end with the stream or its idle expiry; a dead child is
// reaped at once; a ready spare takes the next LOAD, and one that died
// while it waited is replaced; a plan whose client has gone ends its child.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "python_support.hpp"
#include "server_fixture.hpp"
#include "server_test_support.hpp"
#include "test_peer.hpp"
#include "vorn/host/process.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/protocol/worker_to_coordinator.hpp"
#include "vorn/server/cancel_token.hpp"
#include "vorn/server/stream_service.hpp"
#include "vorn/wire/base64.hpp"

namespace vorn::server {
namespace {

using testing::chain_plan;
using testing::vec;
using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The children of this process (of every thread), zombies included, and
// theirs: a fork server's children are the worker's too.
std::vector<pid_t> own_children() {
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

char process_state(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

std::size_t zombies() {
    std::size_t n = 0;
    for (pid_t pid : own_children()) n += process_state(pid) == 'Z';
    return n;
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 || process_state(pid) == 'Z'; }

Value inline_output(const PlanResult& r) {
    EXPECT_TRUE(r.is_success()) << r.debug();
    if (!r.is_success()) return Value::empty();
    return std::get<OutputDelivery::Inline>(r.as_success()->output.v).value;
}

SerializedPlan plan_of(std::vector<SerializedFilter> filters, std::vector<std::string> ids, Value input,
                       std::string plan_id = "p") {
    SerializedPlan plan = chain_plan(ids, std::move(plan_id));
    plan.filters = std::move(filters);
    plan.input = InputSource::inline_value(std::move(input));
    return plan;
}

SerializedPlan fit_plan(std::vector<SerializedFilter> filters, Value input) {
    std::vector<std::string> ids;
    for (const auto& f : filters) ids.push_back(f.node_id);
    SerializedPlan plan = plan_of(std::move(filters), ids, std::move(input));
    plan.mode = ExecutionMode::fit();
    return plan;
}

// Spares waiting for each interpreter once a plan has run.
constexpr std::size_t kSpares = host::kSparesPerInterpreter;

host::ChildKeeperOptions quick_checks() {
    host::ChildKeeperOptions o;
    o.check_interval = 20ms;
    return o;
}

class WorkerChildrenTest : public testing::PythonWorkerTest {
protected:
    testing::TempRoot root;
    Worker worker{"w1", Capabilities{}, root.path(), quick_checks()};

    // Waits until every child let go of has been ended and the next spare is up.
    void settle(const Worker& w) { w.children().settle(); }
};

// Each graph fits one node and runs it forward (the filter sent again with
// its state, as a client does): at rest only the spare is left.
TEST_F(WorkerChildrenTest, ChildrenAndDescriptorsReturnToBaselineAfterManyGraphs) {
    auto graph = [&](int i) {
        SerializedFilter m = filter("m" + std::to_string(i), "Mean", true);
        PlanResult fitted = worker.execute_plan(fit_plan({m}, vec({1, 2, 6})));
        ASSERT_TRUE(fitted.is_success()) << fitted.debug();
        m.state = fitted.as_success()->states.at(m.node_id);
        EXPECT_EQ(inline_output(worker.execute_plan(plan_of({m}, {m.node_id}, vec({4})))), vec({1}));
    };
    graph(0);
    settle(worker);
    const std::size_t children = own_children().size();
    const std::size_t descriptors = open_descriptors();
    EXPECT_EQ(children, 1 + kSpares) << "the fork server and the ready spares";
    for (int i = 1; i <= 30; ++i) graph(i);
    settle(worker);
    EXPECT_EQ(own_children().size(), children);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(zombies(), 0u);
}

// The library keeps filters and states, not children: a plan that sends no
// filters runs them in a new child, a bytes state set in it again, and
// nothing of the earlier child's interpreter survives there.
TEST_F(WorkerChildrenTest, LibraryFiltersRunInANewChildWithTheirStates) {
    ASSERT_TRUE(worker.execute_plan(fit_plan({filter("m", "Mean", true)}, vec({1, 2, 6}))).is_success());
    SerializedFilter s = filter("s", "Scale2");
    s.state = Value::bytes(pickled("scale3"));
    EXPECT_EQ(inline_output(worker.execute_plan(plan_of({s, filter("r", "Remember")}, {"s", "r"}, vec({1})))),
              vec({0}));
    settle(worker);
    ASSERT_EQ(own_children().size(), 1 + kSpares)
        << "the plans' children have ended (the fork server and the spares are left)";

    struct Case {
        std::vector<std::string> ids;
        Value input, expected;
    };
    for (const Case& c : {
             Case{{"m"}, vec({10}), vec({7})},         // a JSON state travels with FORWARD
             Case{{"s"}, vec({1, 2}), vec({3, 6})},    // a bytes state is set in the child (Scale2 -> Scale(3))
             Case{{"s", "r"}, vec({1}), vec({0})},     // a fresh interpreter: the module state is gone
         }) {
        EXPECT_EQ(inline_output(worker.execute_plan(plan_of({}, c.ids, c.input))), c.expected)
            << ::testing::PrintToString(c.ids);
    }
}

// A child that dies in a command is reaped then and there, not when its
// stream ends.
TEST_F(WorkerChildrenTest, AChildThatDiesInAStreamIsReapedAtOnce) {
    auto state = testing::make_state(root.path());
    SerializedPlan plan = chain_plan({"k"});
    plan.filters = {filter("k", "Killer")};
    ASSERT_FALSE(handle_stream_message(
        StreamMessage{StreamMessage::StreamBegin{"s", "p", 1, Box<SerializedPlan>(std::move(plan))}}, *state));
    auto answer = handle_stream_message(StreamMessage{StreamMessage::ChunkData{"s", 0, vec({1})}}, *state);
    ASSERT_TRUE(answer && answer->is<StreamMessage::StreamComplete>());
    EXPECT_FALSE(answer->as<StreamMessage::StreamComplete>().result.is_success());
    EXPECT_EQ(zombies(), 0u);
    handle_stream_message(StreamMessage{StreamMessage::StreamEnd{"s"}}, *state);
}

// Streams begun and never ended hold their children until they have been
// idle for the expiry time; a stream with a recent frame stays.
TEST_F(WorkerChildrenTest, AbandonedStreamsAreEndedWithTheirChildrenAfterTheIdleTime) {
    auto now = std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(std::chrono::steady_clock::now());
    auto advance = [now](std::chrono::steady_clock::duration d) { now->store(now->load() + d); };
    auto state = std::make_unique<ServerState>(Worker("w2", Capabilities{}, root.path(), quick_checks()),
                                               root.path() / "work", std::nullopt);
    state->streams.clock = [now] { return now->load(); };
    auto begin = [&](const std::string& id) {
        SerializedPlan plan = chain_plan({"a"});
        plan.filters = {filter("a", "AddOne")};
        return handle_stream_message(
            StreamMessage{StreamMessage::StreamBegin{id, "p", 1, Box<SerializedPlan>(std::move(plan))}}, *state);
    };
    const std::size_t before = own_children().size();
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(begin("s" + std::to_string(i)));
    settle(state->worker);
    EXPECT_EQ(own_children().size(), before + 10 + 1 + kSpares) << "ten streams, the fork server and the spares";

    advance(kStreamMaxIdle - 1s);
    auto kept = handle_stream_message(StreamMessage{StreamMessage::ChunkData{"s0", 0, vec({1})}}, *state);
    ASSERT_TRUE(kept && kept->is<StreamMessage::ChunkResult>());
    EXPECT_EQ(expire_idle_streams(*state), 0u);
    advance(1s);
    EXPECT_EQ(expire_idle_streams(*state), 9u);
    settle(state->worker);
    EXPECT_EQ(own_children().size(), before + 1 + 1 + kSpares)
        << "the stream with a recent frame, the fork server and the spares";
    auto gone_stream = handle_stream_message(StreamMessage{StreamMessage::ChunkData{"s1", 0, vec({1})}}, *state);
    EXPECT_EQ(gone_stream->as<StreamMessage::StreamComplete>().result, PlanResult::failed("unknown stream_id", 0));
    advance(kStreamMaxIdle);
    EXPECT_EQ(expire_idle_streams(*state), 1u);
    settle(state->worker);
    EXPECT_EQ(own_children().size(), before + 1 + kSpares);
}

// The served worker looks for idle streams on its own.
TEST_F(WorkerChildrenTest, ServedWorkerChecksForIdleStreams) {
    test::ServedConfig config;
    config.stream_check_interval = 10ms;
    test::ServedWorker served(config);
    EXPECT_TRUE(test::ServedWorker::eventually([&] { return served.server->stream_checks() >= 3; }));
}

// The first plan starts its child on demand; the next ones' LOADs go to the
// spares started meanwhile, and another spare is started behind each.
TEST_F(WorkerChildrenTest, SpareChildTakesTheNextLoad) {
    auto run = [&] { return inline_output(worker.execute_plan(plan_of({filter("a", "AddOne")}, {"a"}, vec({1})))); };
    EXPECT_EQ(run(), vec({2}));
    settle(worker);
    EXPECT_EQ(worker.children().counts().spares_taken, 0u);
    EXPECT_EQ(worker.children().spares(), kSpares);
    // Back to back, with no wait between: each finds a spare.
    EXPECT_EQ(run(), vec({2}));
    EXPECT_EQ(run(), vec({2}));
    EXPECT_EQ(worker.children().counts().spares_taken, 2u);
    settle(worker);
    EXPECT_EQ(worker.children().counts().started, 1 + kSpares + 2);
    EXPECT_EQ(worker.children().counts().forked, kSpares + 2) << "every spare comes from the fork server";
    EXPECT_EQ(worker.children().spares(), kSpares);
}

TEST_F(WorkerChildrenTest, SpareNotTakenIsEndedAfterItsLifetime) {
    host::ChildKeeperOptions options = quick_checks();
    options.spare_lifetime = 200ms;
    Worker short_lived("w3", Capabilities{}, root.path(), options);
    ASSERT_TRUE(short_lived.execute_plan(plan_of({filter("a", "AddOne")}, {"a"}, vec({1}))).is_success());
    settle(short_lived);
    EXPECT_EQ(short_lived.children().spares(), kSpares);
    EXPECT_TRUE(test::ServedWorker::eventually([&] { return short_lived.children().spares() == 0; }));
    EXPECT_TRUE(test::ServedWorker::eventually([&] { return own_children().empty(); }));
}

// An interpreter whose second start fails (the fork server's, for the
// spare): the next plan starts its child on demand and succeeds, and the
// broken server is not restarted in a loop.
TEST_F(WorkerChildrenTest, SpareThatEndsAtStartIsReplacedByAChildStartedForThePlan) {
    testing::TempRoot fakes;
    const auto count = fakes.path() / "starts";
    testing::write_script(fakes.path() / "python3",
                          "#!/bin/sh\n"
                          "echo x >> '" + count.string() + "'\n"
                          "if [ \"$(wc -l < '" + count.string() + "')\" -eq 2 ]; then exit 3; fi\n"
                          "exec '" + python().string() + "' \"$@\"\n");
    testing::ScopedPath path(fakes.path().string() + ":" + std::getenv("PATH"));
    host::ChildKeeperOptions options = quick_checks();
    // Spares that expire, so that the end of their last check can be waited for.
    options.spare_lifetime = 2s;
    Worker w("w4", Capabilities{}, root.path(), options);
    auto run = [&] { return w.execute_plan(plan_of({filter("a", "AddOne")}, {"a"}, vec({1}))); };

    EXPECT_EQ(inline_output(run()), vec({2}));
    // The failed server is seen by the spare's start, which settle waits for.
    settle(w);
    EXPECT_EQ(inline_output(run()), vec({2}));
    EXPECT_EQ(inline_output(run()), vec({2}));
    settle(w);
    // The spares end at their lifetime's end: by then the keeper has
    // checked them every 20 ms for two seconds, and has started none.
    EXPECT_TRUE(test::ServedWorker::eventually([&] { return w.children().spares() == 0; }));
    // Two plans' children started on demand, the failed server, and the
    // server the next spares are forked from.
    EXPECT_EQ(read_file(count), "x\nx\nx\nx\n");
    EXPECT_EQ(w.children().counts().spares_taken, 1u);
    w.children().settle();
}

// An interpreter whose child ends before its first command fails the plan
// naming it, and says how the child ended once, whether the child was found
// gone while its LOAD was written or while its reply was awaited.
TEST_F(WorkerChildrenTest, ChildThatEndsAtStartFailsThePlanSayingHowOnce) {
    struct Case {
        const char* script;
        const char* how;
    };
    for (const Case& c : {Case{"#!/bin/sh\nexit 1\n", "(exit status 1)"},
                          Case{"#!/bin/sh\nkill -9 $$\n", "(killed by signal 9)"}}) {
        SCOPED_TRACE(c.how);
        testing::TempRoot fakes;
        testing::write_script(fakes.path() / "python3", c.script);
        testing::ScopedPath path(fakes.path().string() + ":" + std::getenv("PATH"));
        Worker w("w5", Capabilities{}, root.path(), quick_checks());
        PlanResult r = w.execute_plan(plan_of({filter("a", "AddOne")}, {"a"}, vec({1})));
        ASSERT_FALSE(r.is_success());
        const std::string& text = r.as_failed()->error;
        EXPECT_NE(text.find("ended before its first command"), std::string::npos) << text;
        const auto first = text.find(c.how);
        ASSERT_NE(first, std::string::npos) << text;
        EXPECT_EQ(text.find(c.how, first + 1), std::string::npos) << "said twice: " << text;
        w.children().settle();
    }
}

// The direct children of this process (the fork server, children started
// on demand) and the children of a given one.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> pids;
    std::error_code ec;
    const std::filesystem::path base = parent == 0 ? "/proc/self" : "/proc/" + std::to_string(parent);
    for (const auto& task : std::filesystem::directory_iterator(base / "task", ec)) {
        std::ifstream in(task.path() / "children");
        for (pid_t pid; in >> pid;) pids.push_back(pid);
    }
    return pids;
}

// A ready spare, or the fork server it came from, killed while idle: the
// next plan is served by a child started in its place, whether the worker
// noticed the death before the plan came or finds it at LOAD; then spares
// are forked again.
TEST_F(WorkerChildrenTest, DeadSpareOrForkServerIsReplacedNotReported) {
    struct Case {
        const char* name;
        bool kill_server;
        bool noticed;  // the worker's checks see the death before the next plan
    };
    for (const Case& c : {Case{"spare, seen by the check", false, true},
                          Case{"spare, found at LOAD", false, false},
                          Case{"fork server, seen by the check", true, true},
                          Case{"fork server, found at LOAD", true, false}}) {
        SCOPED_TRACE(c.name);
        host::ChildKeeperOptions options = quick_checks();
        if (!c.noticed) options.check_interval = std::chrono::hours(1);
        Worker w("w6", Capabilities{}, root.path(), options);
        auto run = [&] { return w.execute_plan(plan_of({filter("a", "AddOne")}, {"a"}, vec({1}))); };
        EXPECT_EQ(inline_output(run()), vec({2}));
        settle(w);
        ASSERT_EQ(w.children().spares(), kSpares);
        const auto servers = children_of(0);
        ASSERT_EQ(servers.size(), 1u) << "the fork server";
        const auto spares = children_of(servers[0]);
        ASSERT_EQ(spares.size(), kSpares) << "the spares";
        if (c.kill_server) {
            ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
        } else {
            for (pid_t spare : spares) ASSERT_EQ(::kill(spare, SIGKILL), 0);
        }
        for (pid_t spare : spares) EXPECT_TRUE(test::ServedWorker::eventually([&] { return gone(spare); }));
        // A check drops the dead spares (and their dead server).
        if (c.noticed) {
            EXPECT_TRUE(test::ServedWorker::eventually([&] { return w.children().spares() == 0; }));
        }

        EXPECT_EQ(inline_output(run()), vec({2}));
        EXPECT_EQ(inline_output(run()), vec({2}));
        settle(w);
        EXPECT_EQ(w.children().spares(), kSpares) << "spares are started again";
        EXPECT_EQ(zombies(), 0u);
    }
    EXPECT_TRUE(test::ServedWorker::eventually([&] { return own_children().empty(); }));
}

// A module of the test's own, on PYTHONPATH: its import notes whether a LOAD
// was under way (a spare imports it before its first command), and fails
// outside a LOAD while the file "fail" lies beside it. Its filter counts its
// own calls on itself.
constexpr const char* kProbeModule = R"PY(
import os, traceback
DURING_LOAD = any(f.name == "cmd_load" for f in traceback.extract_stack())
if not DURING_LOAD and os.path.exists(os.path.join(os.path.dirname(__file__), "fail")):
    raise ImportError("the probe refuses to be imported ahead")

class Counter:
    def __init__(self):
        self.calls = 0
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        self.calls += 1
        return [float(self.calls), float(DURING_LOAD)]
)PY";

// The spares import the modules the last plans' filters used: the next plan
// finds its module already imported, its filter still a fresh object; a
// spare whose import failed serves all the same (the plan imports it).
TEST_F(WorkerChildrenTest, SparesImportWhatTheLastPlansUsedAndStillServeFreshFilters) {
    testing::TempRoot modules;
    std::ofstream(modules.path() / "vorn_probe_mod.py") << kProbeModule << std::flush;
    const char* old = std::getenv("PYTHONPATH");
    const std::optional<std::string> old_path = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("PYTHONPATH", modules.path().c_str(), 1);
    host::SpawnOptions pickler;
    pickler.argv = {python().string(), "-c",
                    "import base64, cloudpickle, vorn_probe_mod\n"
                    "print(base64.b64encode(cloudpickle.dumps(vorn_probe_mod.Counter())).decode())"};
    auto out = host::run_command(pickler, std::chrono::seconds(60));
    ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error().message());
    SerializedFilter counter;
    counter.node_id = "c";
    counter.pickled_filter = wire::base64_decode(out->stdout_text.substr(0, out->stdout_text.find('\n'))).value();

    {
        Worker w("w7", Capabilities{}, root.path(), quick_checks());
        auto run = [&] { return inline_output(w.execute_plan(plan_of({counter}, {"c"}, vec({1})))); };
        // One call each: a count above one would be another plan's object.
        const Value imported_in_load = vec({1, 1}), imported_ahead = vec({1, 0});
        // A plan that uses no module of its own: its spares import nothing.
        EXPECT_EQ(inline_output(w.execute_plan(plan_of({filter("a", "AddOne")}, {"a"}, vec({1})))), vec({2}));
        settle(w);
        EXPECT_EQ(run(), imported_in_load) << "a spare started before the module was used";
        EXPECT_EQ(run(), imported_ahead) << "the other waiting spare was replaced by one that imports it";
        EXPECT_EQ(w.children().counts().spares_taken, 2u);
    }
    std::ofstream(modules.path() / "fail") << "x" << std::flush;
    {
        Worker w("w8", Capabilities{}, root.path(), quick_checks());
        auto run = [&] { return inline_output(w.execute_plan(plan_of({counter}, {"c"}, vec({1})))); };
        const Value imported_in_load = vec({1, 1}), imported_ahead = vec({1, 0});
        EXPECT_EQ(run(), imported_in_load) << "the first plan's child started on demand";
        EXPECT_EQ(run(), imported_in_load) << "the spare's import failed; it serves, and LOAD imports";
        EXPECT_EQ(w.children().counts().spares_taken, 1u);
        std::filesystem::remove(modules.path() / "fail");
        // The spares waiting now were forked while the import failed (the
        // last one may have imported after the file went).
        for (std::size_t i = 0; i < kSpares; ++i) {
            const Value v = run();
            EXPECT_TRUE(v == imported_in_load || v == imported_ahead) << v.fmt();
        }
        for (int i = 0; i < 3; ++i) {
            const Value v = run();
            EXPECT_EQ(v, imported_ahead) << "a spare forked since imported it: " << v.fmt();
        }
        EXPECT_EQ(w.children().counts().spares_taken, 1 + kSpares + 3);
    }
    if (old_path) ::setenv("PYTHONPATH", old_path->c_str(), 1); else ::unsetenv("PYTHONPATH");
}

// A plan whose client has gone ends its child at once: the worker is free
// again although the filter never returns.
TEST_F(WorkerChildrenTest, CancelledPlanEndsItsNeverReturningChild) {
    const auto mark = root.path() / "hang";
    ::setenv("VORN_TEST_HANG_MARK", mark.c_str(), 1);
    Worker w("w5", Capabilities{}, root.path(), quick_checks());
    CancelToken cancel;
    std::thread client_gone([&] {
        test::ServedWorker::eventually([&] { return !read_file(mark).empty(); }, 30s);
        cancel.cancel();
    });
    PlanResult r = w.execute_plan(plan_of({filter("h", "Hang")}, {"h"}, vec({1})), &cancel);
    client_gone.join();
    ASSERT_FALSE(r.is_success());
    const pid_t child = std::stoi(read_file(mark));
    EXPECT_TRUE(test::ServedWorker::eventually([&] { return gone(child); }));
    EXPECT_EQ(inline_output(w.execute_plan(plan_of({filter("a", "AddOne")}, {"a"}, vec({1})))), vec({2}));
    // Cancelled before it starts: no child at all.
    CancelToken early;
    early.cancel();
    EXPECT_FALSE(w.execute_plan(plan_of({filter("a", "AddOne")}, {"a"}, vec({1})), &early).is_success());
    ::unsetenv("VORN_TEST_HANG_MARK");
}

// The same through the session: closing the connection that sent the plan
// frees the worker for the next client's plan.
TEST_F(WorkerChildrenTest, ClosedConnectionEndsThePlansChildAndTheNextPlanRuns) {
    const auto mark = root.path() / "hang-ws";
    ::setenv("VORN_TEST_HANG_MARK", mark.c_str(), 1);
    test::ServedWorker served;
    auto assign = [](SerializedPlan plan) {
        CoordinatorToWorker msg{CoordinatorToWorker::AssignPlan{}};
        std::get<CoordinatorToWorker::AssignPlan>(msg.v).plan = std::move(plan);
        return msg.serialize();
    };
    {
        test::WsPeer first(served.port());
        first.send_text(assign(plan_of({filter("h", "Hang")}, {"h"}, vec({1}), "hangs")));
        ASSERT_TRUE(test::ServedWorker::eventually([&] { return !read_file(mark).empty(); }, 30s));
        first.close();
    }
    const pid_t child = std::stoi(read_file(mark));
    EXPECT_TRUE(test::ServedWorker::eventually([&] { return gone(child); }));
    test::WsPeer second(served.port());
    second.send_text(assign(plan_of({filter("a", "AddOne")}, {"a"}, vec({1}), "next")));
    auto reply = WorkerToCoordinator::deserialize(second.read_text());
    ASSERT_TRUE(reply && reply->is<WorkerToCoordinator::PlanResult>());
    EXPECT_EQ(inline_output(reply->as<WorkerToCoordinator::PlanResult>().result), vec({2}));
    ::unsetenv("VORN_TEST_HANG_MARK");
}

}  // namespace
}  // namespace vorn::server
