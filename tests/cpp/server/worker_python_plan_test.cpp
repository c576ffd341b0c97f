// Plans and streams whose filters run in real Python children: forward and
// fit (plain and in batches) with cloudpickled filters, fitted states sent
// back in a later plan, environments for plans that name packages (built
// offline by a fake interpreter and pip), a child killed mid-plan, and
// streams through a child.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/hang_deadline.hpp"
#include "python_support.hpp"
#include "server_test_support.hpp"
#include "vorn/host/envs/env_manager.hpp"
#include "vorn/host/requirement_set.hpp"
#include "vorn/server/stream_service.hpp"
#include "vorn/store/local_data_store.hpp"

namespace vorn::server {
namespace {

using testing::chain_plan;
using testing::vec;

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Value inline_output(const PlanResult& r) {
    EXPECT_TRUE(r.is_success()) << r.debug();
    if (!r.is_success()) return Value::empty();
    return std::get<OutputDelivery::Inline>(r.as_success()->output.v).value;
}

class WorkerPythonTest : public testing::PythonWorkerTest {
protected:
    testing::TempRoot root;
    Worker worker{"w1", Capabilities{}, root.path()};

    SerializedPlan plan_of(std::vector<SerializedFilter> filters, Value input, std::string plan_id = "p1") {
        std::vector<std::string> ids;
        for (const auto& f : filters) ids.push_back(f.node_id);
        SerializedPlan plan = chain_plan(ids, std::move(plan_id));
        plan.filters = std::move(filters);
        plan.input = InputSource::inline_value(std::move(input));
        return plan;
    }
};

TEST_F(WorkerPythonTest, ForwardRunsTheShippedFiltersInOneChild) {
    PlanResult r = worker.execute_plan(plan_of({filter("a", "AddOne"), filter("b", "Scale2")}, vec({1, 2, 3})));
    EXPECT_EQ(inline_output(r), vec({4, 6, 8}));
    EXPECT_TRUE(r.as_success()->states.empty());
}

TEST_F(WorkerPythonTest, FitStatesComeBackAndDriveALaterForward) {
    SerializedPlan fit = plan_of({filter("m", "Mean", true), filter("b", "AddOne")}, vec({1, 2, 6}));
    fit.mode = ExecutionMode::fit();
    PlanResult fitted = worker.execute_plan(fit);
    EXPECT_EQ(inline_output(fitted), vec({-1, 0, 4}));  // mean 3, then +1
    ASSERT_TRUE(fitted.is_success());
    ASSERT_EQ(fitted.as_success()->states.size(), 1u);
    const Value state = fitted.as_success()->states.at("m");
    EXPECT_EQ(state, Value::json(wire::Json(wire::JsonObject{{"mean", wire::Json(3.0)}})));

    // A new worker (no library, no cache) gets the state with the filter, as a client sends it back.
    testing::TempRoot other_root;
    Worker other("w2", Capabilities{}, other_root.path());
    SerializedFilter m = filter("m", "Mean", true);
    m.state = state;
    testing::LogCapture log;
    PlanResult r = other.execute_plan(plan_of({m}, vec({10, 20})));
    EXPECT_EQ(inline_output(r), vec({7, 17}));
    // Only a bytes state goes into the child; this one stays with the library
    // and reaches the filter with each FORWARD, so nothing warns of fresh weights.
    EXPECT_FALSE(log.has("warn: Failed to load state (will use fresh weights)"));
    ASSERT_NE(other.library().get_state("m"), nullptr);
    EXPECT_EQ(*other.library().get_state("m"), state);
}

// The worker's account of a plan, step by step, in its exact texts.
TEST_F(WorkerPythonTest, PlanStepsAreLoggedInOrder) {
    SerializedFilter s = filter("s", "Scale2");
    s.state = Value::bytes(pickled("scale3"));
    SerializedFilter m = filter("m", "Mean", true);
    m.state = Value::json(wire::Json(wire::JsonObject{{"mean", wire::Json(1.0)}}));
    testing::LogCapture log;
    ASSERT_TRUE(worker.execute_plan(plan_of({s, m}, vec({1}))).is_success());
    std::vector<std::string> steps;
    for (const std::string& line : log.lines())
        if (!line.starts_with("debug: ")) steps.push_back(line);
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "info: execute_plan",
                         "info: Plan received: 2 filters, mode=Forward",
                         "info: Spawning Python process for 2 filters",
                         "info: Loading trained state from previous epoch",
                         "info: Loading trained state from previous epoch",
                         "info: Filters registered, Python process ready",
                         "info: Plan completed successfully",
                     }));
}

// A filter sent again without a state runs with the state the library holds
// for its node; one sent with a state replaces it.
TEST_F(WorkerPythonTest, FilterSentWithoutAStateKeepsTheLibrarysState) {
    SerializedPlan fit = plan_of({filter("m", "Mean", true)}, vec({1, 2, 6}), "p1");
    fit.mode = ExecutionMode::fit();
    ASSERT_TRUE(worker.execute_plan(fit).is_success());
    EXPECT_EQ(inline_output(worker.execute_plan(plan_of({filter("m", "Mean", true)}, vec({10}), "p2"))), vec({7}));
    SerializedFilter sent = filter("m", "Mean", true);
    sent.state = Value::json(wire::Json(wire::JsonObject{{"mean", wire::Json(4.0)}}));
    EXPECT_EQ(inline_output(worker.execute_plan(plan_of({sent}, vec({10}), "p3"))), vec({6}));
    EXPECT_EQ(*worker.library().get_state("m"), sent.state);
}

// The library counts each shipped filter's pickled bytes and its state; past
// its bound the least recently used node goes. A plan from a peer that names
// it without sending it fails naming it; one that sends it again runs.
TEST_F(WorkerPythonTest, ADroppedNodeMustBeSentAgain) {
    auto fit = [&](const std::string& id) {
        SerializedPlan plan = plan_of({filter(id, "Mean", true)}, vec({1, 2, 6}), "fit-" + id);
        plan.mode = ExecutionMode::fit();
        return worker.execute_plan(plan);
    };
    ASSERT_TRUE(fit("m0").is_success());
    const std::uint64_t one = worker.library().held_bytes();
    EXPECT_GT(one, filter("m0", "Mean", true).pickled_filter.size());
    worker.set_library_bound(LibraryBound{2 * one + one / 2, kLibraryMaxIdle, {}, {}});
    ASSERT_TRUE(fit("m1").is_success());
    ASSERT_TRUE(fit("m2").is_success());
    EXPECT_LE(worker.library().held_bytes(), 2 * one + one / 2);
    EXPECT_EQ(worker.library().get("m0"), nullptr);
    EXPECT_EQ(worker.library().get_state("m0"), nullptr);

    PlanResult named = worker.execute_plan(chain_plan({"m0"}, "named"));
    ASSERT_FALSE(named.is_success());
    EXPECT_TRUE(named.as_failed()->error.starts_with("node `m0` has no filter on this worker")) << named.as_failed()->error;
    SerializedFilter sent = filter("m0", "Mean", true);
    sent.state = Value::json(wire::Json(wire::JsonObject{{"mean", wire::Json(3.0)}}));
    EXPECT_EQ(inline_output(worker.execute_plan(plan_of({sent}, vec({10}), "sent"))), vec({7}));
}

// A bytes state is loaded into the child, where it replaces the pickled filter.
TEST_F(WorkerPythonTest, BytesStateIsLoadedIntoTheChild) {
    SerializedFilter s = filter("s", "Scale2");
    s.state = Value::bytes(pickled("scale3"));
    EXPECT_EQ(inline_output(worker.execute_plan(plan_of({s}, vec({1, 2})))), vec({3, 6}));
}

TEST_F(WorkerPythonTest, BatchedFitRefitsEachBatchAndReportsTheLastStates) {
    SerializedPlan plan = plan_of({filter("c", "BatchCount", true)}, vec(std::vector<double>(100, 1.0)));
    plan.mode = ExecutionMode::fit(std::nullopt, 32);
    PlanResult r = worker.execute_plan(plan);
    // Batches of 32, 32, 32 and 4 values: the output and state are the last batch's.
    EXPECT_EQ(inline_output(r), vec({10, 10, 10, 10}));
    ASSERT_TRUE(r.is_success());
    const Value expected = Value::json(wire::Json(wire::JsonObject{{"labels", wire::Json()}, {"n", wire::Json(4u)}}));
    EXPECT_EQ(r.as_success()->states.at("c"), expected);
    EXPECT_EQ(*worker.library().get_state("c"), expected);
}

TEST_F(WorkerPythonTest, BatchedFitRefusals) {
    SerializedPlan empty;
    empty.mode = ExecutionMode::fit(std::nullopt, 8);
    EXPECT_EQ(worker.execute_plan(empty).as_failed()->error, "no filters found");

    worker.library().register_filter("cpp", testing::adder(1));
    SerializedPlan cpp = chain_plan({"cpp"});
    cpp.mode = ExecutionMode::fit(std::nullopt, 8);
    EXPECT_EQ(worker.execute_plan(cpp).as_failed()->error, "batched_fit requires SubprocessFilter");
}

// The state cache is keyed by the filter's configuration and the input: the
// same filter fitted again on the same input is not asked to fit.
TEST_F(WorkerPythonTest, SecondPlainFitOfTheSameFilterAndInputTakesTheCachedState) {
    const std::filesystem::path log = root.path() / "fits.log";
    ::setenv("VORN_TEST_FIT_LOG", log.c_str(), 1);
    for (const char* id : {"p1", "p2"}) {
        SerializedPlan plan = plan_of({filter("f", "FitLogger", true)}, vec({1}), id);
        plan.mode = ExecutionMode::fit();
        PlanResult r = worker.execute_plan(plan);
        ASSERT_TRUE(r.is_success()) << r.debug();
        EXPECT_EQ(r.as_success()->states.at("f"),
                  Value::json(wire::Json(wire::JsonObject{{"fitted", wire::Json(true)}})));
    }
    EXPECT_EQ(read_file(log), "fit\n");
    ::unsetenv("VORN_TEST_FIT_LOG");
}

// Another filter sent later under the same node id is fitted anew, never
// handed the first filter's cached state.
TEST_F(WorkerPythonTest, AnotherFilterUnderTheSameIdIsNotGivenTheCachedState) {
    SerializedPlan first = plan_of({filter("f", "Mean", true)}, vec({1, 2, 6}), "p1");
    first.mode = ExecutionMode::fit();
    ASSERT_TRUE(worker.execute_plan(first).is_success());
    SerializedPlan second = plan_of({filter("f", "BatchCount", true)}, vec({1, 2, 6}), "p2");
    second.mode = ExecutionMode::fit();
    PlanResult r = worker.execute_plan(second);
    ASSERT_TRUE(r.is_success()) << r.debug();
    EXPECT_EQ(r.as_success()->states.at("f"),
              Value::json(wire::Json(wire::JsonObject{{"labels", wire::Json()}, {"n", wire::Json(3u)}})));
}

TEST_F(WorkerPythonTest, KilledChildFailsThePlanAndTheNextPlanRuns) {
    PlanResult killed = worker.execute_plan(plan_of({filter("k", "Killer")}, vec({1})));
    ASSERT_FALSE(killed.is_success());
    EXPECT_NE(killed.as_failed()->error.find("python process closed stdout (crashed?)"), std::string::npos)
        << killed.as_failed()->error;
    EXPECT_EQ(inline_output(worker.execute_plan(plan_of({filter("k", "AddOne")}, vec({1})))), vec({2}));
}

// A referenced input of more than 1,024 rows runs chunk by chunk; a filter
// that asks for the whole input (a barrier) still gets it whole, once, as
// locally, and a filter that evolves carries its output on to the next chunk.
TEST_F(WorkerPythonTest, LargeReferencedInputKeepsEachFiltersStreamMode) {
    auto shared = std::make_shared<LocalDataStore>(root.path() / "shared");
    worker.set_shared_store(shared);
    constexpr std::uint64_t kRows = 2500;
    std::vector<double> values(kRows);
    for (std::uint64_t i = 0; i < kRows; ++i) values[i] = double(i);
    auto ref = shared->put(CacheKey::hash_data("big"), Value::tensor(values, {kRows}));
    ASSERT_TRUE(ref) << ref.error().message();
    auto referenced = [&](std::vector<SerializedFilter> filters) {
        SerializedPlan plan = plan_of(std::move(filters), Value::empty());
        plan.input = InputSource::reference(*ref);
        return plan;
    };
    testing::LogCapture log;

    std::vector<double> sorted_down(kRows);
    for (std::uint64_t i = 0; i < kRows; ++i) sorted_down[i] = double(kRows - i);  // +1, then sorted down
    EXPECT_EQ(inline_output(worker.execute_plan(referenced({filter("a", "AddOne"), filter("s", "SortDown")}))),
              Value::tensor(sorted_down, {kRows}));

    // Evolving: the last chunk's sums go on from the chunks before it.
    std::vector<double> last_sums;
    double total = 0;
    for (std::uint64_t i = 0; i < kRows; ++i) {
        total += double(i);
        if (i >= 2048) last_sums.push_back(total);
    }
    SerializedFilter sums = filter("r", "RunningSum", true);
    sums.state = vec({0});
    EXPECT_EQ(inline_output(worker.execute_plan(referenced({sums}))), vec(last_sums));
    std::size_t streamed = 0;
    for (const auto& line : log.lines()) streamed += line.starts_with("info: Streamed 3 chunks (2500 rows) in ");
    EXPECT_EQ(streamed, 2u) << ::testing::PrintToString(log.lines());
}

TEST_F(WorkerPythonTest, FilterThatCannotBeLoadedFailsThePlanAndRegistersNothing) {
    SerializedFilter broken = filter("x", "AddOne");
    broken.pickled_filter = {1, 2, 3};
    PlanResult r = worker.execute_plan(plan_of({broken}, vec({1})));
    ASSERT_FALSE(r.is_success());
    EXPECT_TRUE(r.as_failed()->error.starts_with("LOAD failed: ")) << r.as_failed()->error;
    EXPECT_EQ(worker.library().get("x"), nullptr);
}

TEST_F(WorkerPythonTest, MalformedPredecessorsStartNoChild) {
    SerializedPlan plan = plan_of({filter("a", "AddOne")}, vec({1}));
    plan.metadata = wire::Json(wire::JsonObject{{"predecessors", wire::Json("a")}});
    PlanResult r = worker.execute_plan(plan);
    ASSERT_FALSE(r.is_success());
    EXPECT_EQ(r.as_failed()->error, "invalid \"predecessors\" in plan metadata: not an object");
    EXPECT_EQ(worker.library().get("a"), nullptr);
}

TEST_F(WorkerPythonTest, MissingInterpreterFailsThePlan) {
    testing::TempRoot empty_dir;
    testing::ScopedPath path(empty_dir.path().string());
    PlanResult r = worker.execute_plan(plan_of({filter("a", "AddOne")}, vec({1})));
    ASSERT_FALSE(r.is_success());
    EXPECT_TRUE(r.as_failed()->error.starts_with("failed to spawn python: ")) << r.as_failed()->error;
}

// A fake "python3" first on PATH builds environments offline: its "-m venv"
// makes bin/python (the real interpreter, telling its filters which
// environment they run in, whose ensurepip does nothing) and a fake bin/pip
// that logs its arguments.
class WorkerEnvTest : public WorkerPythonTest {
protected:
    testing::TempRoot fakes;
    std::filesystem::path pip_log = fakes.path() / "pip.log";

    // `pip_stderr`: what pip writes to its standard error (then exits).
    void make_fakes(int pip_status, const std::string& pip_stderr = "") {
        testing::write_script(fakes.path() / "pip", "#!/bin/sh\necho \"$*\" >> '" + pip_log.string() +
                                                        "'\nprintf '%s' '" + pip_stderr + "' >&2\nexit " +
                                                        std::to_string(pip_status) + "\n");
        testing::write_script(
            fakes.path() / "python3",
            "#!/bin/sh\n"
            "if [ \"$1\" = -m ] && [ \"$2\" = venv ]; then\n"
            "  for dir; do :; done\n"
            "  mkdir -p \"$dir/bin\"\n"
            "  printf '#!/bin/sh\\n[ \"$1 $2 $3\" = \"-I -m ensurepip\" ] && exit 0\\n"
            "export VORN_TEST_ENV=\"%s\"\\nexec \"%s\" \"$@\"\\n' \"$dir\" '" +
                python().string() + "' > \"$dir/bin/python\"\n"
                                    "  chmod +x \"$dir/bin/python\"\n"
                                    "  cp '" +
                (fakes.path() / "pip").string() + "' \"$dir/bin/pip\"\n" + "  exit 0\n" + "fi\n" + "exec '" +
                python().string() + "' \"$@\"\n");
    }

    // The directory of the environment for a requirements text (its fake
    // builder is the configured interpreter, whose version names it too).
    static std::string env_name(std::string_view requirements) {
        const std::string version = host::interpreter_version(python().string()).value_or("?.?.?");
        return "env-reqs-" + host::RequirementSet::parse(requirements).key() + "-py" + version.substr(0, version.rfind('.'));
    }

    SerializedPlan plan_with_requirements() {
        SerializedFilter a = filter("a", "WhereAmI");
        a.requirements = {"tqdm", "numpy==1.0"};
        SerializedFilter b = filter("b", "AddOne");
        b.requirements = {"tqdm"};
        SerializedPlan plan = plan_of({b, a}, vec({1}), "plan-7");
        return plan;
    }
};

TEST_F(WorkerEnvTest, PlanWithRequirementsRunsInItsOwnEnvironment) {
    make_fakes(0);
    testing::ScopedPath path(fakes.path().string() + ":" + std::getenv("PATH"));
    PlanResult r = worker.execute_plan(plan_with_requirements());
    const std::filesystem::path env = worker.envs_dir() / env_name("numpy==1.0\ntqdm");
    EXPECT_EQ(inline_output(r), Value::json(wire::Json(wire::JsonObject{{"env", wire::Json(env.string())}})));
    // Requirements named by two filters appear once.
    EXPECT_EQ(read_file(env / "requirements.txt"), "numpy==1.0\ntqdm");
    // Installed while the environment was built aside.
    const std::string build = (worker.envs_dir() / (".build-" + env_name("numpy==1.0\ntqdm") + "-")).string();
    EXPECT_NE(read_file(pip_log).find("install -r " + build), std::string::npos) << read_file(pip_log);
}

// The log names the interpreter as a debug text: quoted, a tab in its path escaped.
TEST_F(WorkerEnvTest, VenvLogShowsTheInterpreterPathAsADebugText) {
    make_fakes(0);
    testing::ScopedPath path(fakes.path().string() + ":" + std::getenv("PATH"));
    Worker tabbed("w\t1", Capabilities{}, root.path());
    testing::LogCapture log;
    ASSERT_TRUE(tabbed.execute_plan(plan_with_requirements()).is_success());
    const std::string python =
        (root.path() / "vorn-envs-w").string() + "\\t1/" + env_name("numpy==1.0\ntqdm") + "/bin/python";
    EXPECT_TRUE(log.has("info: Using venv for plan plan-7: \"" + python + "\"")) << ::testing::PrintToString(log.lines());
}

// Every dispatch has a new plan id: plans with the same requirements share one
// environment instead of building one each, and this system's own package is
// never asked of an index.
TEST_F(WorkerEnvTest, PlansWithTheSameRequirementsShareOneEnvironment) {
    make_fakes(0);
    testing::ScopedPath path(fakes.path().string() + ":" + std::getenv("PATH"));
    SerializedPlan first = plan_with_requirements();
    first.filters[0].requirements.push_back("vorn");
    first.filters[1].requirements.push_back("Vorn>=0.2");
    SerializedPlan second = first;
    second.plan_id = "plan-8";
    ASSERT_TRUE(worker.execute_plan(first).is_success());
    ASSERT_TRUE(worker.execute_plan(second).is_success());
    std::size_t envs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(worker.envs_dir())) envs += entry.is_directory();
    EXPECT_EQ(envs, 1u);
    const std::filesystem::path env = worker.envs_dir() / env_name("numpy==1.0\ntqdm");
    EXPECT_EQ(read_file(env / "requirements.txt"), "numpy==1.0\ntqdm");
    EXPECT_EQ(read_file(pip_log).find(" vorn"), std::string::npos) << read_file(pip_log);
}

TEST_F(WorkerEnvTest, FailedEnvironmentFallsBackToThePlainInterpreter) {
    make_fakes(1);
    testing::ScopedPath path(fakes.path().string() + ":" + std::getenv("PATH"));
    testing::LogCapture log;
    PlanResult r = worker.execute_plan(plan_with_requirements());
    EXPECT_EQ(inline_output(r), Value::json(wire::Json(wire::JsonObject{{"env", wire::Json("")}})));
    bool warned = false;
    for (const std::string& line : log.lines())
        warned |= line.starts_with("warn: Failed to create venv, falling back to system python: pip install failed:");
    EXPECT_TRUE(warned);
}

// One failed build is one warning, which names its requirements and what
// failed: an index that is down fails the pinned pickler and codec as well
// as the requirements, and one build gave three warnings. A pip killed
// outright says how it ended ("pip install failed:" said nothing more); a
// disk that fills says so first, and what the build wrote is removed. The
// plan runs on the default interpreter all the same, and the worker serves
// on.
TEST_F(WorkerEnvTest, AFailedBuildIsOneWarningNamingItsRequirementsAndWhatFailed) {
    struct Case {
        const char* name;
        std::string pip;
        std::string reason;
    };
    const std::string logged = "echo \"$*\" >> '" + pip_log.string() + "'\n";
    const std::string half_written =
        "mkdir -p \"$(dirname \"$0\")/../lib/half\" && echo partial > \"$(dirname \"$0\")/../lib/half/x.py\"\n";
    const std::string no_space =
        "ERROR: Could not install packages due to an OSError: [Errno 28] No space left on device";
    const Case cases[] = {
        {"an index that refuses", logged + "echo 'ERROR: No matching distribution found for tqdm' >&2\nexit 1\n",
         "pip install failed:\nERROR: No matching distribution found for tqdm"},
        {"a pip killed", logged + "kill -9 $$\n", "pip install failed: killed by signal 9"},
        {"a full disk", logged + half_written + "echo '" + no_space + "' >&2\nexit 1\n",
         "pip install failed: " + std::string(host::kDiskFull) + "\n" + no_space},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        make_fakes(0);
        testing::write_script(fakes.path() / "pip", "#!/bin/sh\n" + c.pip);
        testing::ScopedPath path(fakes.path().string() + ":" + std::getenv("PATH"));
        Worker fresh("w-" + std::to_string(i), Capabilities{}, root.path());
        testing::LogCapture log;
        PlanResult r = fresh.execute_plan(plan_with_requirements());
        EXPECT_EQ(inline_output(r), Value::json(wire::Json(wire::JsonObject{{"env", wire::Json("")}})));
        std::vector<std::string> warned;
        for (const std::string& line : log.lines())
            if (line.starts_with("warn: ")) warned.push_back(line);
        EXPECT_EQ(warned, std::vector<std::string>{"warn: Failed to create venv, falling back to system python: " +
                                                   c.reason +
                                                   " (requirements: numpy==1.0, tqdm; plans with these requirements "
                                                   "use it for the next 10 minutes)"});
        EXPECT_NE(read_file(pip_log).find("cloudpickle=="), std::string::npos) << "the pinned pickler was tried";
        for (const auto& entry : std::filesystem::directory_iterator(fresh.envs_dir())) {
            ADD_FAILURE() << "left behind: " << entry.path();
        }
        EXPECT_EQ(inline_output(fresh.execute_plan(plan_of({filter("a", "AddOne")}, vec({1}), "after"))), vec({2}));
    }
}

// A builder that cannot be started (no "python3", or the build's group
// watcher missing from the package) is "Failed to create venv: {why}": the
// warning, which says "Failed to create venv" itself, says it once; the
// reason the client reads keeps it.
TEST_F(WorkerEnvTest, ABuilderThatCannotStartIsSaidOnce) {
    testing::TempRoot empty;
    testing::ScopedPath path(empty.path().string());
    testing::LogCapture log;
    const Result<RunPython> python = worker.run_python(host::RequirementSet::parse("pkg0"), "plan-1");
    ASSERT_TRUE(python) << python.error().message();
    EXPECT_EQ(python->fallback_reason, "Failed to create venv: No such file or directory (os error 2)");
    std::vector<std::string> warned;
    for (const std::string& line : log.lines())
        if (line.starts_with("warn: ")) warned.push_back(line);
    EXPECT_EQ(warned, std::vector<std::string>{"warn: Failed to create venv, falling back to system python: No such "
                                               "file or directory (os error 2) (requirements: pkg0; plans with these "
                                               "requirements use it for the next 10 minutes)"});
}

// A failed environment is remembered: the next plans with the same
// requirements fall back at once, without another venv build and pip run,
// until the failure is ten minutes old; the warning with its reason is given
// once.
TEST_F(WorkerEnvTest, FailedEnvironmentIsTriedAgainOnlyAfterTenMinutes) {
    make_fakes(1);
    testing::ScopedPath path(fakes.path().string() + ":" + std::getenv("PATH"));
    auto now = std::chrono::steady_clock::now();
    worker.set_env_failure_clock([&now] { return now; });
    testing::LogCapture log;
    auto attempts = [&] {
        std::size_t n = 0;
        std::istringstream calls(read_file(pip_log));
        for (std::string line; std::getline(calls, line);) n += line.starts_with("install -r ");
        return n;
    };
    auto warnings = [&] {
        std::size_t n = 0;
        for (const std::string& line : log.lines())
            n += line.starts_with("warn: Failed to create venv, falling back to system python: pip install failed:");
        return n;
    };
    const Value fallback = Value::json(wire::Json(wire::JsonObject{{"env", wire::Json("")}}));
    SerializedPlan plan = plan_with_requirements();
    EXPECT_EQ(inline_output(worker.execute_plan(plan)), fallback);
    EXPECT_EQ(attempts(), 1u);
    now += std::chrono::minutes(9);
    plan.plan_id = "plan-8";
    EXPECT_EQ(inline_output(worker.execute_plan(plan)), fallback);
    EXPECT_EQ(attempts(), 1u);
    EXPECT_EQ(warnings(), 1u) << ::testing::PrintToString(log.lines());
    // A plan that meets the remembered failure is not worth a line of its
    // own above debug level: nearly every plan would write one.
    for (const std::string& line : log.lines()) {
        if (line.find("plan-8") != std::string::npos) {
            EXPECT_TRUE(line.starts_with("debug: ")) << line;
        }
    }
    now += std::chrono::minutes(1);
    plan.plan_id = "plan-9";
    EXPECT_EQ(inline_output(worker.execute_plan(plan)), fallback);
    EXPECT_EQ(attempts(), 2u);
    EXPECT_EQ(warnings(), 2u);
    // Other requirements are not held back by this failure.
    SerializedPlan other = plan_with_requirements();
    other.filters[0].requirements = {"six"};
    other.filters[1].requirements = {};
    EXPECT_EQ(inline_output(worker.execute_plan(other)), fallback);
    EXPECT_EQ(attempts(), 3u);
}

// A failed environment poisons nothing: once the failure is old enough to
// try again, a working installer gives the same requirements their own
// environment (nothing of the failed build was left to build over).
TEST_F(WorkerEnvTest, AFailedInstallFollowedByAWorkingOneGivesTheEnvironment) {
    testing::ScopedPath path(fakes.path().string() + ":" + std::getenv("PATH"));
    auto now = std::chrono::steady_clock::now();
    worker.set_env_failure_clock([&now] { return now; });
    make_fakes(1);
    SerializedPlan plan = plan_with_requirements();
    EXPECT_EQ(inline_output(worker.execute_plan(plan)), Value::json(wire::Json(wire::JsonObject{{"env", wire::Json("")}})));
    for (const auto& entry : std::filesystem::directory_iterator(worker.envs_dir())) {
        ADD_FAILURE() << "left behind: " << entry.path();
    }
    make_fakes(0);
    now += std::chrono::minutes(10);
    plan.plan_id = "plan-8";
    const std::filesystem::path env = worker.envs_dir() / env_name("numpy==1.0\ntqdm");
    EXPECT_EQ(inline_output(worker.execute_plan(plan)),
              Value::json(wire::Json(wire::JsonObject{{"env", wire::Json(env.string())}})));
}

// A pip killed while it installed the pinned cloudpickle left part of it
// (a package without its module), and the environment was kept: every plan
// of its requirements then failed at its child's start, the cause only in
// the worker's log. Such a build fails as any other: the plan runs on the
// default interpreter, one warning names the requirements and what failed,
// nothing is kept, and once the failure is ten minutes old the next plan
// builds the environment afresh.
TEST_F(WorkerEnvTest, AnEnvironmentThatCannotRunTheChildFailsItsBuildAndIsBuiltAfreshLater) {
    const std::filesystem::path kill_pin = fakes.path() / "kill-cloudpickle";
    // What pip installs goes into the environment's "site", which its
    // interpreter reads before the real interpreter's own packages.
    testing::write_script(fakes.path() / "pip",
                          "#!/bin/sh\necho \"$*\" >> '" + pip_log.string() + "'\n" +
                              "case \"$*\" in *cloudpickle==*) if [ -f '" + kill_pin.string() + "' ]; then\n"
                              "  part=\"$(dirname \"$0\")/../site/cloudpickle\"; mkdir -p \"$part\"\n"
                              "  echo 'from .cloudpickle import *' > \"$part/__init__.py\"; kill -9 $$\n"
                              "fi;; esac\n");
    testing::write_script(
        fakes.path() / "python3",
        "#!/bin/sh\n"
        "if [ \"$1\" = -m ] && [ \"$2\" = venv ]; then\n"
        "  for dir; do :; done\n"
        "  mkdir -p \"$dir/bin\"\n"
        "  printf '#!/bin/sh\\n[ \"$1 $2 $3\" = \"-I -m ensurepip\" ] && exit 0\\n"
        "export VORN_TEST_ENV=\"%s\" PYTHONPATH=\"%s/site\"\\nexec \"%s\" \"$@\"\\n' "
        "\"$dir\" \"$dir\" '" + python().string() + "' > \"$dir/bin/python\"\n"
        "  chmod +x \"$dir/bin/python\"\n"
        "  cp '" + (fakes.path() / "pip").string() + "' \"$dir/bin/pip\"\n"
        "  exit 0\n"
        "fi\n"
        "exec '" + python().string() + "' \"$@\"\n");
    testing::write_script(kill_pin, "");
    testing::ScopedPath path(fakes.path().string() + ":" + std::getenv("PATH"));
    auto now = std::chrono::steady_clock::now();
    worker.set_env_failure_clock([&now] { return now; });
    testing::LogCapture log;
    auto builds = [&] {
        std::size_t n = 0;
        std::istringstream calls(read_file(pip_log));
        for (std::string line; std::getline(calls, line);) n += line.starts_with("install -r ");
        return n;
    };
    const std::optional<std::string> pin = host::child_support_of(python().string()).cloudpickle_version;
    ASSERT_TRUE(pin) << "the test interpreter has no cloudpickle";
    const Value fallback = Value::json(wire::Json(wire::JsonObject{{"env", wire::Json("")}}));

    SerializedPlan plan = plan_with_requirements();
    EXPECT_EQ(inline_output(worker.execute_plan(plan)), fallback);
    std::vector<std::string> warned;
    for (const std::string& line : log.lines())
        if (line.starts_with("warn: ")) warned.push_back(line);
    EXPECT_EQ(warned, std::vector<std::string>{
                          "warn: Failed to create venv, falling back to system python: " +
                          std::string(host::kChildCannotRun) +
                          ": its Python cannot import cloudpickle (ModuleNotFoundError: No module named "
                          "'cloudpickle.cloudpickle'); it was built without cloudpickle==" + *pin +
                          " (pip install failed: killed by signal 9) (requirements: numpy==1.0, tqdm; plans with "
                          "these requirements use it for the next 10 minutes)"});
    for (const auto& entry : std::filesystem::directory_iterator(worker.envs_dir())) {
        ADD_FAILURE() << "kept: " << entry.path();
    }

    std::filesystem::remove(kill_pin);
    now += std::chrono::minutes(9);
    plan.plan_id = "plan-8";
    EXPECT_EQ(inline_output(worker.execute_plan(plan)), fallback);
    EXPECT_EQ(builds(), 1u);
    now += std::chrono::minutes(1);
    plan.plan_id = "plan-9";
    const std::filesystem::path env = worker.envs_dir() / env_name("numpy==1.0\ntqdm");
    EXPECT_EQ(inline_output(worker.execute_plan(plan)),
              Value::json(wire::Json(wire::JsonObject{{"env", wire::Json(env.string())}})));
    EXPECT_EQ(builds(), 2u);
    EXPECT_FALSE(std::filesystem::exists(env / "site")) << "built over the failed one";
}

// A plan that ran on the default interpreter because its environment
// failed, and then failed itself, tells its client which interpreter it ran
// on and why the environment failed: the installer's first and last lines,
// credentials masked, bounded; the first line whole, since it says why (a
// full disk), however long the last ones are. So does the next plan, which
// skips the preparation while the failure is remembered.
TEST_F(WorkerEnvTest, APlanOnTheFallbackInterpreterFailsWithThePreparationsReason) {
    std::string noise;
    for (int i = 0; i < 40; ++i) noise += "Collecting part " + std::to_string(i) + "\n";
    // venv's own last line names the whole command it ran.
    const std::string long_command =
        "subprocess.CalledProcessError: Command [" + std::string(500, 'x') + "] returned non-zero exit status 1.";
    struct Case {
        const char* name;
        std::string pip_stderr;
        std::string reason_start;  // what the error's reason begins with
        std::string reason_end;
    };
    const Case cases[] = {
        {"an index that refuses",
         noise + "WARNING: Retrying https://user:tok3n@index.example/simple/tqdm/\n"
                 "ERROR: Could not find a version that satisfies the requirement tqdm\n"
                 "ERROR: No matching distribution found for tqdm\n",
         "pip install failed:\n...\n"
         "WARNING: Retrying https://****@index.example/simple/tqdm/\n"
         "ERROR: Could not find a version that satisfies the requirement tqdm\n"
         "ERROR: No matching distribution found for tqdm",
         "tqdm"},
        {"a full disk",
         noise + "ERROR: Could not install packages due to an OSError: [Errno 28] No space left on device\n" +
             long_command + "\n",
         "pip install failed: " + std::string(host::kDiskFull) + "\n...xxx", "] returned non-zero exit status 1."},
    };
    SerializedFilter k = filter("k", "Killer");
    k.requirements = {"tqdm"};
    const std::string why =
        "\nThe plan ran on python3 (the worker's default interpreter) because its environment could not be "
        "prepared: ";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        make_fakes(1, c.pip_stderr);
        testing::ScopedPath path(fakes.path().string() + ":" + std::getenv("PATH"));
        Worker fresh("w-" + std::to_string(i), Capabilities{}, root.path());
        for (const char* id : {"plan-1", "plan-2"}) {
            SCOPED_TRACE(id);
            PlanResult r = fresh.execute_plan(plan_of({k}, vec({1}), id));
            ASSERT_FALSE(r.is_success());
            const std::string& error = r.as_failed()->error;
            const std::size_t at = error.find(why);
            ASSERT_NE(at, std::string::npos) << error;
            const std::string reason = error.substr(at + why.size());
            EXPECT_TRUE(reason.starts_with(c.reason_start)) << reason;
            EXPECT_TRUE(reason.ends_with(c.reason_end)) << reason;
            EXPECT_LE(reason.size(), 400u + std::string_view("\n...").size()) << "bounded";
            EXPECT_EQ(error.find("tok3n"), std::string::npos);
            EXPECT_EQ(error.find("Collecting part"), std::string::npos) << "bounded";
        }
        // A plan that succeeds on the fallback says nothing of it.
        EXPECT_EQ(inline_output(fresh.execute_plan(plan_with_requirements())),
                  Value::json(wire::Json(wire::JsonObject{{"env", wire::Json("")}})));
    }
}

// Environments are built outside the worker's lock, so they are bounded
// instead: at most two at once, a third waits for its turn; a build, or a
// wait for one, whose client has gone is given up, its pip killed; and
// nothing is remembered of it, so the next run builds again.
TEST_F(WorkerEnvTest, BuildsAreBoundedAndGivenUpWithTheirClient) {
    make_fakes(0);
    const std::filesystem::path started = fakes.path() / "pip.pids";
    // A pip that never answers (an index that never replies).
    testing::write_script(fakes.path() / "pip", "#!/bin/sh\necho $$ >> '" + started.string() + "'\nexec sleep 600\n");
    testing::ScopedPath path(fakes.path().string() + ":" + std::getenv("PATH"));
    auto pips = [&] {
        std::vector<pid_t> pids;
        std::istringstream lines(read_file(started));
        for (pid_t pid; lines >> pid;) pids.push_back(pid);
        return pids;
    };
    auto wait_for_pips = [&](std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + test_support::kHangDeadline;
        while (pips().size() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pips().size() >= n;
    };
    auto gone = [](pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; };

    std::array<CancelToken, 4> clients;
    std::vector<std::future<Result<RunPython>>> runs;
    // Whatever fails below, every build is given up before the runs are waited for.
    struct GiveUpAll {
        std::array<CancelToken, 4>& clients;
        ~GiveUpAll() {
            for (CancelToken& c : clients) c.cancel();
        }
    };
    auto build = [&](int i, const std::string& requirements) {
        return std::async(std::launch::async, [this, &clients, i, requirements] {
            return worker.run_python(host::RequirementSet::parse(requirements), "plan-" + std::to_string(i), &clients[i]);
        });
    };
    const GiveUpAll give_up_all{clients};
    runs.push_back(build(0, "pkg0"));
    runs.push_back(build(1, "pkg1"));
    ASSERT_TRUE(wait_for_pips(2));
    const std::vector<pid_t> first_two = pips();
    runs.push_back(build(2, "pkg2"));

    // The third waits for its turn; its client gone, it stops waiting.
    clients[2].cancel();
    ASSERT_EQ(runs[2].wait_for(test_support::kHangDeadline), std::future_status::ready);
    EXPECT_FALSE(runs[2].get());
    EXPECT_EQ(pips().size(), 2u);

    // A build whose client has gone ends, its pip killed.
    clients[0].cancel();
    ASSERT_EQ(runs[0].wait_for(test_support::kHangDeadline), std::future_status::ready);
    EXPECT_FALSE(runs[0].get());
    EXPECT_EQ(std::count_if(first_two.begin(), first_two.end(), gone), 1);

    // Not remembered as a failure: the same requirements are built again.
    runs.push_back(build(3, "pkg0"));
    ASSERT_TRUE(wait_for_pips(3));
    clients[1].cancel();
    clients[3].cancel();
    for (std::size_t i : {1u, 3u}) {
        ASSERT_EQ(runs[i].wait_for(test_support::kHangDeadline), std::future_status::ready);
        EXPECT_FALSE(runs[i].get());
    }
    for (pid_t pid : pips()) EXPECT_TRUE(gone(pid)) << pid;
    // A build given up leaves no environment behind.
    for (const auto& entry : std::filesystem::directory_iterator(worker.envs_dir())) {
        ADD_FAILURE() << "left behind: " << entry.path();
    }
}

// An index that never answers held a build, and its plan, for good. Past
// its time limit the build is the environment's failure: its pip is
// killed, the plan takes the default interpreter with the reason, and the
// failure is remembered like any other, so the next plan with these
// requirements takes it at once, without a line above debug level.
TEST_F(WorkerEnvTest, ABuildPastItsTimeLimitFailsAndIsRemembered) {
    make_fakes(0);
    const std::filesystem::path started = fakes.path() / "pip.pids";
    testing::write_script(fakes.path() / "pip", "#!/bin/sh\necho $$ >> '" + started.string() + "'\nexec sleep 600\n");
    testing::ScopedPath path(fakes.path().string() + ":" + std::getenv("PATH"));
    constexpr std::chrono::seconds kLimit{4};
    worker.set_env_build_limit(kLimit);
    testing::LogCapture log;
    const host::RequirementSet requirements = host::RequirementSet::parse("pkg0");
    auto first = std::async(std::launch::async, [&] { return worker.run_python(requirements, "plan-1"); });
    // A build that ignored its limit would sleep ten minutes.
    ASSERT_EQ(first.wait_for(kLimit + test_support::kHangDeadline), std::future_status::ready);
    const Result<RunPython> python = first.get();
    ASSERT_TRUE(python) << python.error().message();
    const std::string reason = std::string(host::kBuildTimedOut) + " of 4 seconds and was ended; its requirements: pkg0";
    EXPECT_EQ(python->path, "python3");
    EXPECT_EQ(python->fallback_reason, reason);
    std::istringstream pids(read_file(started));
    pid_t pip = -1;
    ASSERT_TRUE(pids >> pip);
    EXPECT_EQ(::kill(pip, 0), -1) << "pip still runs";

    const Result<RunPython> again = worker.run_python(requirements, "plan-2");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->fallback_reason, reason);
    EXPECT_EQ(read_file(started).size(), std::to_string(pip).size() + 1) << "built again";
    std::size_t warned = 0;
    for (const std::string& line : log.lines()) {
        warned += line.starts_with("warn: Failed to create venv, falling back to system python: " + reason + " (");
        if (line.find("plan-2") != std::string::npos) {
            EXPECT_TRUE(line.starts_with("debug: ")) << line;
        }
    }
    EXPECT_EQ(warned, 1u) << ::testing::PrintToString(log.lines());
    for (const auto& entry : std::filesystem::directory_iterator(worker.envs_dir())) {
        ADD_FAILURE() << "left behind: " << entry.path();
    }
}

class StreamPythonTest : public testing::PythonWorkerTest {
protected:
    testing::TempRoot root;
    std::unique_ptr<ServerState> state = testing::make_state(root.path());

    std::optional<StreamMessage> send(StreamMessage m) { return handle_stream_message(std::move(m), *state); }
    StreamMessage begin(std::vector<SerializedFilter> filters) {
        std::vector<std::string> ids;
        for (const auto& f : filters) ids.push_back(f.node_id);
        SerializedPlan plan = chain_plan(ids);
        plan.filters = std::move(filters);
        return StreamMessage{StreamMessage::StreamBegin{"s", "p1", 2, Box<SerializedPlan>(std::move(plan))}};
    }
};

TEST_F(StreamPythonTest, ChunksRunThroughTheStreamsChild) {
    SerializedFilter m = filter("m", "Mean", true);
    m.state = Value::json(wire::Json(wire::JsonObject{{"mean", wire::Json(1.0)}}));
    EXPECT_FALSE(send(begin({filter("a", "AddOne"), m})));
    for (std::uint64_t i = 0; i < 2; ++i) {
        auto answer = send(StreamMessage{StreamMessage::ChunkData{"s", i, vec({double(i)})}});
        ASSERT_TRUE(answer && answer->is<StreamMessage::ChunkResult>());
        EXPECT_EQ(answer->as<StreamMessage::ChunkResult>().value, vec({double(i)}));
    }
    auto done = send(StreamMessage{StreamMessage::StreamEnd{"s"}});
    ASSERT_TRUE(done && done->is<StreamMessage::StreamComplete>());
    EXPECT_TRUE(done->as<StreamMessage::StreamComplete>().result.is_success());
}

// A stream keeps each filter's own stream mode: a barrier answers no chunk
// and gets them all at the end, an evolving filter runs each chunk with its
// output for the chunk before.
TEST_F(StreamPythonTest, BarrierAndEvolvingFiltersStreamAsTheyAsk) {
    EXPECT_FALSE(send(begin({filter("a", "AddOne"), filter("s", "SortDown")})));
    for (std::uint64_t i = 0; i < 3; ++i)
        EXPECT_FALSE(send(StreamMessage{StreamMessage::ChunkData{"s", i, vec({double(2 * i), double(2 * i + 1)})}}));
    auto done = send(StreamMessage{StreamMessage::StreamEnd{"s"}});
    ASSERT_TRUE(done && done->is<StreamMessage::StreamComplete>());
    const PlanResult& whole = done->as<StreamMessage::StreamComplete>().result;
    ASSERT_TRUE(whole.is_success()) << whole.debug();
    EXPECT_EQ(std::get<OutputDelivery::Inline>(whole.as_success()->output.v).value, vec({6, 5, 4, 3, 2, 1}));

    SerializedFilter sums = filter("r", "RunningSum", true);
    sums.state = vec({10});
    EXPECT_FALSE(send(begin({sums})));
    const std::vector<Value> expected = {vec({11, 13}), vec({16, 20}), vec({25})};
    const std::vector<Value> chunks = {vec({1, 2}), vec({3, 4}), vec({5})};
    for (std::uint64_t i = 0; i < chunks.size(); ++i) {
        auto answer = send(StreamMessage{StreamMessage::ChunkData{"s", i, chunks[i].clone()}});
        ASSERT_TRUE(answer && answer->is<StreamMessage::ChunkResult>());
        EXPECT_EQ(answer->as<StreamMessage::ChunkResult>().value, expected[i]) << i;
    }
    auto end = send(StreamMessage{StreamMessage::StreamEnd{"s"}});
    ASSERT_TRUE(end && end->is<StreamMessage::StreamComplete>());
    EXPECT_TRUE(end->as<StreamMessage::StreamComplete>().result.is_success());
}

TEST_F(StreamPythonTest, InterpreterThatCannotStartFailsTheBeginAndOpensNoStream) {
    testing::TempRoot empty_dir;
    testing::ScopedPath path(empty_dir.path().string());
    auto answer = send(begin({filter("a", "AddOne")}));
    ASSERT_TRUE(answer && answer->is<StreamMessage::StreamComplete>());
    const PlanResult& r = answer->as<StreamMessage::StreamComplete>().result;
    ASSERT_FALSE(r.is_success());
    EXPECT_TRUE(r.as_failed()->error.starts_with("failed to spawn python: ")) << r.as_failed()->error;
    auto chunk = send(StreamMessage{StreamMessage::ChunkData{"s", 0, vec({1})}});
    EXPECT_EQ(chunk->as<StreamMessage::StreamComplete>().result, PlanResult::failed("unknown stream_id", 0));
}

}  // namespace
}  // namespace vorn::server
