// Templates: processes that imported what a key's plans imported, forked
// from for the key's later plans. Made where they will be used, forked from
// only while safe, each plan still fresh; let go of when unused, dead or past
// the memory budget.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "children_support.hpp"
#include "server_fixture.hpp"
#include "vorn/host/process.hpp"
#include "vorn/wire/base64.hpp"

namespace vorn::server {
namespace {

using namespace testing;
using namespace std::chrono_literals;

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

// A filter that imports its library inside forward (as filters of heavy
// libraries often do); the library notes which process imported it.
constexpr const char* kLazyModule = R"PY(
import os
class Plain:
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        return [2.0]
class Lazy:
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        import vorn_lazy_heavy
        return [float(vorn_lazy_heavy.IMPORTED_BY != os.getpid())]
)PY";

constexpr const char* kLazyHeavyModule = R"PY(
import os
IMPORTED_BY = os.getpid()
)PY";

// A library whose import takes a while: its key's template is being made
// for that long.
constexpr const char* kSlowModule = R"PY(
import time
time.sleep(3)
class Plain:
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        return [3.0]
)PY";

class WorkerTemplateTest : public WorkerChildrenTest {
protected:
    TempRoot modules;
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
        add_module("vorn_lazy_heavy", kLazyHeavyModule);
        add_module("vorn_lazy_mod", kLazyModule, "vorn_lazy_heavy-dist");
        add_module("vorn_slow_mod", kSlowModule);
    }
    void TearDown() override {
        if (old_path) ::setenv("PYTHONPATH", old_path->c_str(), 1); else ::unsetenv("PYTHONPATH");
        if (old_no_index) ::setenv("PIP_NO_INDEX", old_no_index->c_str(), 1); else ::unsetenv("PIP_NO_INDEX");
        WorkerChildrenTest::TearDown();
    }

    // A module and its distribution, which may require another.
    void add_module(const std::string& name, const char* source, const std::string& requires_dist = {}) {
        std::ofstream(modules.path() / (name + ".py")) << source << std::flush;
        const auto info = modules.path() / (name + "_dist-1.0.dist-info");
        std::filesystem::create_directories(info);
        std::ofstream(info / "METADATA") << "Metadata-Version: 2.1\nName: " << name << "-dist\nVersion: 1.0\n"
                                         << (requires_dist.empty() ? "" : "Requires-Dist: " + requires_dist + "\n")
                                         << std::flush;
        std::ofstream(info / "top_level.txt") << name << "\n" << std::flush;
    }

    // The module's filter, pickled by reference, requiring its distribution.
    SerializedFilter module_filter(const std::string& node, const std::string& module, const std::string& cls) {
        host::SpawnOptions pickler;
        pickler.argv = {python().string(), "-c",
                        "import base64, cloudpickle, " + module + "\nprint('\\nPICKLE:' + base64.b64encode(cloudpickle.dumps(" +
                            module + "." + cls + "())).decode() + ':END')"};
        auto out = host::run_command(pickler, test_support::kHangDeadline);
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

    static host::RequirementSet requirements_of(const SerializedFilter& f) {
        return host::RequirementSet::of_entries(f.requirements);
    }

    // Whether the key of `reqs` has a template. With a short answer limit a
    // loaded machine can answer a template's fork, or a plan's question of
    // what it imported, past the limit; then the key's next plan asks
    // again, so a test that waits for a template runs the key's plans
    // until it has one.
    static bool has_template(const Worker& w, const host::RequirementSet& reqs) {
        return w.children().template_pid("python3", reqs).has_value();
    }
};

// A plan whose requirements were seen before is forked from a template that
// imported its module ahead; each plan still gets fresh filter objects and
// a fresh module (nothing one plan sets reaches the next), children of one
// template draw different random numbers, and nothing the import printed
// reaches a reply.
TEST_F(WorkerTemplateTest, LaterPlansOfAKeyComeFromATemplateAndStillStartFresh) {
    const SerializedFilter counter = module_filter("c", "vorn_probe_mod", "Counter");
    auto run = [&] { return inline_output(worker.execute_plan(plan_of({counter}, {"c"}, vec({1})))); };
    for (int i = 0; i < 2; ++i) {
        const Value first = run();
        ASSERT_TRUE(first.is_tensor()) << first.fmt();
        EXPECT_EQ(first.as_tensor().values[1], 1.0) << "a plan before the template imports its module in its LOAD";
    }
    ASSERT_TRUE(test::ServedWorker::eventually([&] { return worker.children().templates() == 1; }));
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
    ASSERT_TRUE(test::ServedWorker::eventually([&] { return worker.children().templates() == 1; }));
    host::SpawnOptions pickler;
    pickler.argv = {python().string(), "-c",
                    "import base64, cloudpickle\n"
                    "class Seen:\n"
                    "    def fit(self, x, y):\n        return {}\n"
                    "    def forward(self, x, state):\n"
                    "        import sys\n"
                    "        return [float('vorn_probe_mod' in sys.modules), float('numpy' in sys.modules)]\n"
                    "print(base64.b64encode(cloudpickle.dumps(Seen())).decode())"};
    auto out = host::run_command(pickler, test_support::kHangDeadline);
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
    options.answer_limit = 500ms;
    Worker w("w-dead", Capabilities{}, root.path(), options);
    const SerializedFilter counter = module_filter("c", "vorn_probe_mod", "Counter");
    const auto reqs = requirements_of(counter);
    auto ok = [&] {
        const Value v = inline_output(w.execute_plan(plan_of({counter}, {"c"}, vec({1}))));
        return v.is_tensor() && v.as_tensor().values[0] == 1.0;
    };
    ASSERT_TRUE(ok());
    ASSERT_TRUE(ok());
    ASSERT_TRUE(test::ServedWorker::eventually([&] {
        if (has_template(w, reqs)) return true;
        (void)ok();
        return false;
    }));
    const pid_t first = *w.children().template_pid("python3", reqs);
    // kill() returns before the template has ended, and its spare hears of
    // that end (a parent-death signal) only as it happens: a plan started
    // meanwhile may load in the spare and lose it mid-forward, which is a
    // plan whose template died during it. This plan comes after the end.
    const Watched dying(first);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(test::ServedWorker::eventually([&] { return dying.ended(); }));
    EXPECT_TRUE(ok()) << "the plan that found its template dead";
    ASSERT_TRUE(test::ServedWorker::eventually([&] {
        auto now = w.children().template_pid("python3", reqs);
        if (now && *now != first) return true;
        (void)ok();
        return false;
    })) << "the dead template was not replaced";
    // Every process the new template forked (its spare) stops.
    const pid_t second = *w.children().template_pid("python3", reqs);
    ASSERT_TRUE(test::ServedWorker::eventually([&] {
        std::ifstream in("/proc/" + std::to_string(second) + "/task/" + std::to_string(second) + "/children");
        pid_t pid = 0;
        return static_cast<bool>(in >> pid);
    }));
    std::ifstream in("/proc/" + std::to_string(second) + "/task/" + std::to_string(second) + "/children");
    for (pid_t pid; in >> pid;) ::kill(pid, SIGSTOP);
    // A stopped spare costs its plan the answer limit, not a hang.
    EXPECT_TRUE(ok()) << "the plan whose spare was stopped";
}

// A template stopped while its key's plans come back to back: a plan that
// waits for the spare being forked for it waits no longer than the answer
// limit and runs in a child of its own; the template is let go of with one
// warning, and the children it takes along are no crash.
TEST_F(WorkerTemplateTest, AStoppedTemplateHoldsItsKeysPlansNoLongerThanTheAnswerLimit) {
    host::ChildKeeperOptions options = quick_checks();
    options.answer_limit = 500ms;
    Worker w("w-stopped-template", Capabilities{}, root.path(), options);
    const SerializedFilter counter = module_filter("c", "vorn_probe_mod", "Counter");
    const auto reqs = requirements_of(counter);
    auto ok = [&] {
        const Value v = inline_output(w.execute_plan(plan_of({counter}, {"c"}, vec({1}))));
        return v.is_tensor() && v.as_tensor().values[0] == 1.0;
    };
    ASSERT_TRUE(ok());
    ASSERT_TRUE(ok());
    ASSERT_TRUE(test::ServedWorker::eventually([&] {
        if (has_template(w, reqs)) return true;
        (void)ok();
        return false;
    }));
    const pid_t stopped = *w.children().template_pid("python3", reqs);
    settle(w);
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
    LogCapture log;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ok()) << "plan " << i << " after the stop";
    settle(w);
    EXPECT_TRUE(std::ranges::any_of(log.lines(), [](const std::string& line) {
        return line.find("lost") != std::string::npos || line.find("did not answer") != std::string::npos;
    })) << ::testing::PrintToString(log.lines());
    EXPECT_LE(std::ranges::count_if(log.lines(), [](const std::string& line) {
        return line.starts_with("warn: template for ") && line.find(" lost: ") != std::string::npos;
    }), 1) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(std::ranges::none_of(log.lines(), [](const std::string& line) {
        return line.find("crashed") != std::string::npos;
    })) << ::testing::PrintToString(log.lines());
    EXPECT_NE(w.children().template_pid("python3", reqs), std::optional<pid_t>(stopped)) << "the stopped template kept";
    ::kill(stopped, SIGCONT);
}

// A child forked from a template outlives the template's idle end: the
// template lets go of it only once its last child has ended.
TEST_F(WorkerTemplateTest, AChildOutlivesItsTemplatesIdleEnd) {
    ManualClock clock;
    host::ChildKeeperOptions options = quick_checks();
    options.clock = clock.reader();
    host::ChildKeeper keeper(options);
    const SerializedFilter counter = module_filter("c", "vorn_probe_mod", "Counter");
    const std::vector<host::ChildFilter> filters{{"c", counter.pickled_filter, false}};
    const auto reqs = requirements_of(counter);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(keeper.take("python3", filters, reqs));
    ASSERT_TRUE(test::ServedWorker::eventually([&] { return keeper.templates() == 1; }));
    auto child = keeper.take("python3", filters, reqs);
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(keeper.counts().templated, 1u);
    clock.advance(host::kTemplateLifetime);
    ASSERT_TRUE(test::ServedWorker::eventually([&] { return keeper.templates() == 0; }));
    std::lock_guard lock((*child)->mutex);
    auto out = (*child)->process.forward("c", vec({1}), Value::empty());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->as_tensor().values[1], 0.0);
}

// A template is made where it will be used: not for a key seen once, and
// for a key whose plans come again; then for a filter that imports its
// library only inside forward, whose template imports it (what its plans
// import, the library a required distribution depends on included).
TEST_F(WorkerTemplateTest, TemplatesAreMadeForKeysSeenAgainWithWhatTheirPlansImported) {
    const SerializedFilter lazy = module_filter("l", "vorn_lazy_mod", "Lazy");
    auto run = [&] { return inline_output(worker.execute_plan(plan_of({lazy}, {"l"}, vec({1})))); };
    EXPECT_EQ(run(), vec({0}));
    settle(worker);
    EXPECT_EQ(worker.children().counts().templates_made, 0u) << "a key seen once";
    EXPECT_EQ(run(), vec({0}));
    ASSERT_TRUE(test::ServedWorker::eventually([&] { return worker.children().templates() == 1; }));
    EXPECT_EQ(run(), vec({1})) << "the library was imported in the template, before the plan";
    EXPECT_GE(worker.children().counts().templated, 1u);
}

// A template lacks what another filter of its key imports inside forward:
// the key's template is made again with it, and serves both.
TEST_F(WorkerTemplateTest, ATemplateIsMadeAgainWithWhatLaterPlansOfItsKeyImport) {
    const SerializedFilter plain = module_filter("p", "vorn_lazy_mod", "Plain");
    const SerializedFilter lazy = module_filter("l", "vorn_lazy_mod", "Lazy");
    auto run = [&](const SerializedFilter& f) {
        return inline_output(worker.execute_plan(plan_of({f}, {f.node_id}, vec({1}))));
    };
    for (int i = 0; i < 2; ++i) EXPECT_EQ(run(plain), vec({2}));
    ASSERT_TRUE(test::ServedWorker::eventually([&] { return worker.children().templates() == 1; }));
    EXPECT_EQ(run(lazy), vec({0})) << "the template has not imported the library";
    ASSERT_TRUE(test::ServedWorker::eventually([&] { return worker.children().counts().templates_made == 2; }));
    EXPECT_TRUE(test::ServedWorker::eventually([&] { return run(lazy) == vec({1}); }))
        << "the template made again imported the library";
    EXPECT_EQ(run(plain), vec({2}));
}

// With a spare lifetime shorter than a template's, the bare spares and fork
// server go first; the template still goes at its own time, on a worker
// that does nothing more.
TEST_F(WorkerTemplateTest, TemplatesEndOnAnIdleWorker) {
    ManualClock clock;
    host::ChildKeeperOptions options = quick_checks();
    options.clock = clock.reader();
    options.spare_lifetime = 1min;
    options.template_lifetime = 5min;
    Worker w("w-idle", Capabilities{}, root.path(), options);
    const SerializedFilter counter = module_filter("c", "vorn_probe_mod", "Counter");
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(w.execute_plan(plan_of({counter}, {"c"}, vec({1}))).is_success());
    ASSERT_TRUE(test::ServedWorker::eventually([&] { return w.children().templates() == 1; }));
    settle(w);
    clock.advance(1min);
    ASSERT_TRUE(test::ServedWorker::eventually([&] { return w.children().spares() == 0; }));
    EXPECT_EQ(w.children().templates(), 1u);
    clock.advance(5min);
    EXPECT_TRUE(test::ServedWorker::eventually([&] { return w.children().templates() == 0; }));
    EXPECT_TRUE(test::ServedWorker::eventually([&] { return own_children().empty(); }));
}

// A template's child that dies before its plan is the template's loss alone:
// the plan runs on a bare child and the bare spares are started again.
TEST_F(WorkerTemplateTest, ATemplateChildThatDiesHoldsNoBareSpareBack) {
    const SerializedFilter counter = module_filter("c", "vorn_probe_mod", "Counter");
    const auto reqs = requirements_of(counter);
    auto run = [&] { return inline_output(worker.execute_plan(plan_of({counter}, {"c"}, vec({1})))); };
    for (int i = 0; i < 2; ++i) (void)run();
    ASSERT_TRUE(test::ServedWorker::eventually([&] { return worker.children().template_pid("python3", reqs).has_value(); }));
    const pid_t t = *worker.children().template_pid("python3", reqs);
    ASSERT_TRUE(test::ServedWorker::eventually([&] { return !children_of(t).empty(); })) << "its spare";
    for (pid_t spare : children_of(t)) ASSERT_EQ(::kill(spare, SIGKILL), 0);
    const Value v = run();
    ASSERT_TRUE(v.is_tensor()) << v.fmt();
    settle(worker);
    EXPECT_EQ(worker.children().spares(), kSpares);
}

// A template that does not fit the memory budget is not kept, and its
// key's plans still run, each importing for itself.
TEST_F(WorkerTemplateTest, ATemplatePastTheBudgetIsNotKept) {
    host::ChildKeeperOptions options = quick_checks();
    options.template_budget_bytes = 1;
    Worker w("w-budget", Capabilities{}, root.path(), options);
    const SerializedFilter counter = module_filter("c", "vorn_probe_mod", "Counter");
    for (int i = 0; i < 4; ++i) {
        const Value v = inline_output(w.execute_plan(plan_of({counter}, {"c"}, vec({1}))));
        ASSERT_TRUE(v.is_tensor()) << v.fmt();
        settle(w);
    }
    EXPECT_EQ(w.children().templates(), 0u);
    EXPECT_EQ(w.children().counts().templated, 0u);
}

// A key's plans import more than its template while another key's template
// is being made, so the key's remake waits; then its template dies. The
// mark that waited for the template went with it: the worker goes on (it
// used to end with std::terminate from an unchecked lookup on the keeper's
// thread) and the key's next plan runs, from a template made anew.
TEST_F(WorkerTemplateTest, AKeyWhoseTemplateDiesWhileItsRemakeWaitsRunsOn) {
    const SerializedFilter plain = module_filter("p", "vorn_lazy_mod", "Plain");
    const SerializedFilter lazy = module_filter("l", "vorn_lazy_mod", "Lazy");
    const SerializedFilter slow = module_filter("s", "vorn_slow_mod", "Plain");
    auto run = [&](const SerializedFilter& f) {
        return inline_output(worker.execute_plan(plan_of({f}, {f.node_id}, vec({1}))));
    };
    for (int i = 0; i < 2; ++i) ASSERT_EQ(run(plain), vec({2}));
    ASSERT_TRUE(test::ServedWorker::eventually([&] { return worker.children().templates() == 1; }));
    const pid_t first = *worker.children().template_pid("python3", requirements_of(plain));
    ASSERT_EQ(run(slow), vec({3}));
    // The slow key's second plan has its template made: it imports for
    // three seconds, and the lazy plan's end meanwhile asks for a remake
    // that has to wait for it.
    std::thread second([&] { EXPECT_EQ(run(slow), vec({3})); });
    ASSERT_TRUE(test::ServedWorker::eventually([&] { return worker.children().counts().templates_made == 2; }));
    EXPECT_EQ(run(lazy), vec({0}));
    second.join();
    settle(worker);
    ASSERT_TRUE(test::ServedWorker::eventually([&] { return worker.children().templates() == 2; }));
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(test::ServedWorker::eventually(
        [&] {
            auto now = worker.children().template_pid("python3", requirements_of(plain));
            return !now || *now != first;
        }));
    EXPECT_EQ(run(lazy).is_tensor(), true);
    EXPECT_TRUE(test::ServedWorker::eventually([&] { return run(lazy) == vec({1}); }))
        << "the key's template made anew imports what its plans import";
}

}  // namespace
}  // namespace vorn::server
