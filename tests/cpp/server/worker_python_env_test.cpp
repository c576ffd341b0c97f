// Plans whose filters name packages run in real Python children, each in
// an environment built for its requirements (here offline, by a fake
// interpreter and pip): shared by plans with the same requirements, a failed
// build said once and tried again later, builds bounded in number and time
// and given up with their client.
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
#include "worker_python_fixture.hpp"
#include "vorn/host/envs/env_manager.hpp"
#include "vorn/host/requirement_set.hpp"
#include "vorn/server/stream_service.hpp"
#include "vorn/store/local_data_store.hpp"

namespace vorn::server {
namespace {

using testing::chain_plan;
using testing::vec;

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

}  // namespace
}  // namespace vorn::server
