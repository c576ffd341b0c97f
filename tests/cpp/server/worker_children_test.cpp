// The life of the worker's Python children: a plan's child ends with the plan
// and the library's filters run later in a new child with their states; a
// stream's children end with the stream or its idle expiry; a dead child is
// reaped at once; a ready spare takes the next LOAD, and one that died
// while it waited is replaced; a plan whose client has gone ends its child.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "python_support.hpp"
#include "server_fixture.hpp"
#include "server_test_support.hpp"
#include "test_peer.hpp"
#include "vorn/host/children/child_keeper.hpp"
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

// The first plan forks its child on demand from the fork server it starts;
// the next ones' LOADs go to the spares forked meanwhile, and another spare
// is forked behind each.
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
    EXPECT_EQ(worker.children().counts().forked, 1 + kSpares + 2) << "every child comes from the fork server";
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

// An interpreter whose first start fails (the fork server's): the plan
// starts its child instead and succeeds, the spares come from a server
// started once more, and no broken server is restarted in a loop.
TEST_F(WorkerChildrenTest, ForkServerThatEndsAtStartIsReplacedByAChildStartedForThePlan) {
    testing::TempRoot fakes;
    const auto count = fakes.path() / "starts";
    testing::write_script(fakes.path() / "python3",
                          "#!/bin/sh\n"
                          "echo x >> '" + count.string() + "'\n"
                          "if [ \"$(wc -l < '" + count.string() + "')\" -eq 1 ]; then exit 3; fi\n"
                          "exec '" + python().string() + "' \"$@\"\n");
    testing::ScopedPath path(fakes.path().string() + ":" + std::getenv("PATH"));
    host::ChildKeeperOptions options = quick_checks();
    // Spares that expire, so that the end of their last check can be waited for.
    options.spare_lifetime = 2s;
    Worker w("w4", Capabilities{}, root.path(), options);
    auto run = [&] { return w.execute_plan(plan_of({filter("a", "AddOne")}, {"a"}, vec({1}))); };

    EXPECT_EQ(inline_output(run()), vec({2}));
    settle(w);
    EXPECT_EQ(inline_output(run()), vec({2}));
    EXPECT_EQ(inline_output(run()), vec({2}));
    settle(w);
    EXPECT_TRUE(test::ServedWorker::eventually([&] { return w.children().spares() == 0; }));
    // The failed server, the first plan's child started on demand, and the
    // server the spares are forked from.
    EXPECT_EQ(read_file(count), "x\nx\nx\n");
    EXPECT_EQ(w.children().counts().spares_taken, 2u);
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

// Modules of the test's own, on PYTHONPATH, each provided by a distribution
// of its own (a dist-info beside it) that a plan can name as a requirement.
// The probe's import notes whether a LOAD was under way (a template imports
// it before), and its filter counts its own calls on itself, says whether a
// mark an earlier plan set on the module is there, and draws from numpy's
// global generator; it prints at import. The others make a template unsafe at import: a thread
// that stays, a file held open.
constexpr const char* kProbeModule = R"PY(
import ctypes, os, sys, traceback, numpy
DURING_LOAD = any(f.name == "cmd_load" for f in traceback.extract_stack())
# Noise at import, on every layer of standard output: none of it may reach
# a reply.
print('{"ok": true, "result": "from print"}')
sys.stdout.write("unflushed python text")
os.write(1, b'{"ok": true, "result": "from fd 1"}\n')
ctypes.CDLL(None).printf(b"unflushed C text")

class Counter:
    def __init__(self):
        self.calls = 0
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        import vorn_probe_mod
        self.calls += 1
        marked = getattr(vorn_probe_mod, "MARK", False)
        vorn_probe_mod.MARK = True
        return [float(self.calls), float(DURING_LOAD), float(marked), float(numpy.random.random())]
)PY";

constexpr const char* kThreadModule = R"PY(
import threading, time
threading.Thread(target=lambda: time.sleep(3600), daemon=True).start()
class Unsafe:
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        return [1.0]
)PY";

constexpr const char* kFileModule = R"PY(
import os
HELD = open(os.path.join(os.path.dirname(__file__), "held.txt"), "w")
class Unsafe:
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        return [1.0]
)PY";

class WorkerTemplateTest : public WorkerChildrenTest {
protected:
    testing::TempRoot modules;
    std::optional<std::string> old_path;

    std::optional<std::string> old_no_index;

    void SetUp() override {
        WorkerChildrenTest::SetUp();
        if (const char* old = std::getenv("PYTHONPATH")) old_path = old;
        ::setenv("PYTHONPATH", modules.path().c_str(), 1);
        // The plans' environments fail at once (their requirement is a
        // version no index has), and they run with this interpreter, which
        // has numpy: the keys are this interpreter and the requirements.
        if (const char* old = std::getenv("PIP_NO_INDEX")) old_no_index = old;
        ::setenv("PIP_NO_INDEX", "1", 1);
        add_module("vorn_probe_mod", kProbeModule);
        add_module("vorn_thread_mod", kThreadModule);
        add_module("vorn_file_mod", kFileModule);
    }
    void TearDown() override {
        if (old_path) ::setenv("PYTHONPATH", old_path->c_str(), 1); else ::unsetenv("PYTHONPATH");
        if (old_no_index) ::setenv("PIP_NO_INDEX", old_no_index->c_str(), 1); else ::unsetenv("PIP_NO_INDEX");
        WorkerChildrenTest::TearDown();
    }

    void add_module(const std::string& name, const char* source) {
        std::ofstream(modules.path() / (name + ".py")) << source << std::flush;
        const auto info = modules.path() / (name + "_dist-1.0.dist-info");
        std::filesystem::create_directories(info);
        std::ofstream(info / "METADATA") << "Metadata-Version: 2.1\nName: " << name << "-dist\nVersion: 1.0\n"
                                         << std::flush;
        std::ofstream(info / "top_level.txt") << name << "\n" << std::flush;
    }

    // The module's filter, pickled by reference, requiring its distribution.
    SerializedFilter module_filter(const std::string& node, const std::string& module, const std::string& cls) {
        host::SpawnOptions pickler;
        pickler.argv = {python().string(), "-c",
                        "import base64, cloudpickle, " + module + "\nprint('\\nPICKLE:' + base64.b64encode(cloudpickle.dumps(" +
                            module + "." + cls + "())).decode() + ':END')"};
        auto out = host::run_command(pickler, std::chrono::seconds(60));
        EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error().message());
        SerializedFilter f;
        f.node_id = node;
        if (out) {
            // Marked: a module may print at import.
            const std::string& text = out->stdout_text;
            const auto from = text.find("PICKLE:"), to = text.find(":END");
            EXPECT_TRUE(from != std::string::npos && to != std::string::npos) << text;
            if (from != std::string::npos && to != std::string::npos)
                f.pickled_filter = wire::base64_decode(text.substr(from + 7, to - from - 7)).value();
        }
        std::string dist = module;
        f.requirements = {dist + "-dist==2.0"};
        return f;
    }

    static std::vector<std::string> requirements_of(const SerializedFilter& f) { return f.requirements; }
};

// A plan whose requirements were seen before is forked from a template that
// imported its module ahead; each plan still gets fresh filter objects and
// a fresh module (nothing one plan sets reaches the next), children of one
// template draw different random numbers, and nothing the import printed
// reaches a reply.
TEST_F(WorkerTemplateTest, LaterPlansOfAKeyComeFromATemplateAndStillStartFresh) {
    const SerializedFilter counter = module_filter("c", "vorn_probe_mod", "Counter");
    auto run = [&] { return inline_output(worker.execute_plan(plan_of({counter}, {"c"}, vec({1})))); };
    const Value first = run();
    ASSERT_TRUE(first.is_tensor()) << first.fmt();
    EXPECT_EQ(first.as_tensor().values[1], 1.0) << "the first plan imports its module in its LOAD";
    ASSERT_TRUE(test::ServedWorker::eventually([&] { return worker.children().templates() == 1; }, 60s));
    std::set<double> draws;
    for (int i = 0; i < 3; ++i) {
        const Value v = run();
        ASSERT_TRUE(v.is_tensor()) << v.fmt();
        const auto& d = v.as_tensor().values;
        EXPECT_EQ(d[0], 1.0) << "a filter object of an earlier plan";
        EXPECT_EQ(d[1], 0.0) << "the module was not imported before the LOAD";
        EXPECT_EQ(d[2], 0.0) << "a mark an earlier plan set on the module is seen";
        draws.insert(d[3]);
    }
    EXPECT_EQ(draws.size(), 3u) << "children of one template drew the same numbers";
    EXPECT_GE(worker.children().counts().templated, 3u);
}

// A module that starts a thread, or opens a file, at import makes its
// template unsafe: it is never forked from and its plans still run, each
// importing in its own child.
TEST_F(WorkerTemplateTest, UnsafeTemplatesAreNeverForkedFrom) {
    for (const std::string module : {"vorn_thread_mod", "vorn_file_mod"}) {
        SCOPED_TRACE(module);
        Worker w("w-" + module, Capabilities{}, root.path(), quick_checks());
        const SerializedFilter f = module_filter("u", module, "Unsafe");
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(inline_output(w.execute_plan(plan_of({f}, {"u"}, vec({1})))), vec({1}));
            settle(w);
        }
        EXPECT_EQ(w.children().templates(), 0u);
        EXPECT_EQ(w.children().counts().templated, 0u);
    }
}

// A plan that needs none of a template's libraries gets a bare child: it
// never imports (or waits for) another plan's modules.
TEST_F(WorkerTemplateTest, APlanWithoutRequirementsGetsNoChildThatImportedThem) {
    const SerializedFilter counter = module_filter("c", "vorn_probe_mod", "Counter");
    for (int i = 0; i < 2; ++i) (void)inline_output(worker.execute_plan(plan_of({counter}, {"c"}, vec({1}))));
    ASSERT_TRUE(test::ServedWorker::eventually([&] { return worker.children().templates() == 1; }, 60s));
    host::SpawnOptions pickler;
    pickler.argv = {python().string(), "-c",
                    "import base64, cloudpickle\n"
                    "class Seen:\n"
                    "    def fit(self, x, y):\n        return {}\n"
                    "    def forward(self, x, state):\n"
                    "        import sys\n"
                    "        return [float('vorn_probe_mod' in sys.modules), float('numpy' in sys.modules)]\n"
                    "print(base64.b64encode(cloudpickle.dumps(Seen())).decode())"};
    auto out = host::run_command(pickler, std::chrono::seconds(60));
    ASSERT_TRUE(out && out->status.success());
    SerializedFilter seen;
    seen.node_id = "s";
    seen.pickled_filter = wire::base64_decode(out->stdout_text.substr(0, out->stdout_text.find('\n'))).value();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(inline_output(worker.execute_plan(plan_of({seen}, {"s"}, vec({1})))), vec({0, 0}));
}

// A killed template is replaced, and the plan that finds it dead still runs;
// a stopped spare of a template costs its plan no more than the forked
// child's answer limit.
TEST_F(WorkerTemplateTest, DeadTemplatesAndStoppedSparesAreReplaced) {
    host::ChildKeeperOptions options = quick_checks();
    options.forked_answer_limit = 500ms;
    Worker w("w-dead", Capabilities{}, root.path(), options);
    const SerializedFilter counter = module_filter("c", "vorn_probe_mod", "Counter");
    const auto reqs = requirements_of(counter);
    auto ok = [&] {
        const Value v = inline_output(w.execute_plan(plan_of({counter}, {"c"}, vec({1}))));
        return v.is_tensor() && v.as_tensor().values[0] == 1.0;
    };
    ASSERT_TRUE(ok());
    ASSERT_TRUE(test::ServedWorker::eventually([&] { return w.children().template_pid("python3", reqs).has_value(); }, 60s));
    const pid_t first = *w.children().template_pid("python3", reqs);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_TRUE(ok()) << "the plan that found its template dead";
    ASSERT_TRUE(test::ServedWorker::eventually([&] {
        auto now = w.children().template_pid("python3", reqs);
        return now && *now != first;
    }, 60s)) << "the dead template was not replaced";
    // Every process the new template forked (its spare) stops.
    const pid_t second = *w.children().template_pid("python3", reqs);
    ASSERT_TRUE(test::ServedWorker::eventually([&] {
        std::ifstream in("/proc/" + std::to_string(second) + "/task/" + std::to_string(second) + "/children");
        pid_t pid = 0;
        return static_cast<bool>(in >> pid);
    }, 30s));
    std::ifstream in("/proc/" + std::to_string(second) + "/task/" + std::to_string(second) + "/children");
    for (pid_t pid; in >> pid;) ::kill(pid, SIGSTOP);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ok()) << "the plan whose spare was stopped";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "a stopped spare held its plan";
}

// A child forked from a template outlives the template's idle end: the
// template lets go of it only once its last child has ended.
TEST_F(WorkerTemplateTest, AChildOutlivesItsTemplatesIdleEnd) {
    host::ChildKeeperOptions options = quick_checks();
    options.template_lifetime = 300ms;
    host::ChildKeeper keeper(options);
    const SerializedFilter counter = module_filter("c", "vorn_probe_mod", "Counter");
    const std::vector<host::ChildFilter> filters{{"c", counter.pickled_filter, false}};
    const auto reqs = requirements_of(counter);
    ASSERT_TRUE(keeper.take("python3", filters, reqs));
    ASSERT_TRUE(test::ServedWorker::eventually([&] { return keeper.templates() == 1; }, 60s));
    auto child = keeper.take("python3", filters, reqs);
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(keeper.counts().templated, 1u);
    ASSERT_TRUE(test::ServedWorker::eventually([&] { return keeper.templates() == 0; }, 10s));
    std::lock_guard lock((*child)->mutex);
    auto out = (*child)->process.forward("c", vec({1}), Value::empty());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->as_tensor().values[1], 0.0);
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
