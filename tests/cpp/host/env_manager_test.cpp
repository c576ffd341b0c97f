// Environments built by fake "python3 -m venv", ensurepip and "pip" scripts that log
// their argument vectors: creation aside and renaming into place, reuse,
// update in place, rebuilds, one environment per Python version, refusals
// and failures (which leave nothing behind). Nothing here reaches a package
// index.
#include "common/hang_deadline.hpp"
#include "vorn/host/envs/env_manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <future>
#include <iterator>
#include <regex>
#include <thread>

#include "env_fakes.hpp"
#include "log_capture.hpp"
#include "vorn/host/envs/env_lockfile.hpp"

namespace vorn::host {
namespace {

namespace fs = std::filesystem;
using test::FakePythonTools;
using test::LogCapture;
using test::PathGuard;
using test::TempDir;
using wire::LogLevel;

constexpr const char* kFirst = "numpy==1.26\n# data frames\npandas>=2\n";

// The two calls that make a venv: the venv without pip, then pip from the
// wheels its Python ships.
std::string venv_call(const std::filesystem::path& dir) { return "python3 -m venv --without-pip " + dir.string(); }
constexpr const char* kEnsurePipCall = "python -I -m ensurepip --upgrade --default-pip";

RequirementSet reqs(std::string_view text) { return RequirementSet::parse(text); }

// Gone, or a zombie that whoever adopted it has not reaped yet.
bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    // A stream insertion: a failed read (the process ending meanwhile) is
    // an empty text, not a throw.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::ostringstream read;
    read << in.rdbuf();
    const std::string stat = read.str();
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class EnvManagerTest : public ::testing::Test {
protected:
    EnvManagerTest() : path_(tools.dir.path, false) {}

    EnvManager manager(ChildSupport support = {}, bool conda = false) {
        return EnvManager(base.path / "envs", conda, std::move(support));
    }
    fs::path env_dir(const std::string& id, const std::string& python = "3.12") const {
        return base.path / "envs" / ("env-" + id + "-py" + python);
    }
    // Where an environment is built before it is renamed into place, with
    // the random part of the name dropped (see calls()).
    fs::path build_dir(const std::string& id, const std::string& python = "3.12") const {
        return base.path / "envs" / (".build-env-" + id + "-py" + python);
    }
    // The logged calls, build directories named as build_dir() names them.
    std::vector<std::string> calls() {
        static const std::regex unique(R"((/\.build-[^ /]+)-[0-9a-f]+)");
        std::vector<std::string> out;
        for (const std::string& c : tools.take_calls()) out.push_back(std::regex_replace(c, unique, "$1"));
        return out;
    }
    // The names in the base directory: environments only, no build left over.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(base.path / "envs")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    EnvLockfile lockfile(const std::string& id) const {
        auto lock = EnvLockfile::from_text(test::read_text(env_dir(id) / "lockfile.json"));
        EXPECT_TRUE(lock);
        return lock.value_or(EnvLockfile{});
    }

    FakePythonTools tools;
    TempDir base;
    LogCapture logs;

private:
    PathGuard path_;
};

TEST_F(EnvManagerTest, CreatesEnvironmentWithRequirementsAndLockfile) {
    const EnvManager envs = manager();
    struct stat st{};
    ASSERT_EQ(::stat((base.path / "envs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);

    auto python = envs.ensure_env("p1", reqs(kFirst));
    ASSERT_TRUE(python) << python.error().message();
    const fs::path dir = env_dir("p1");
    EXPECT_EQ(*python, dir / "bin" / "python");
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           venv_call(build_dir("p1")),
                           kEnsurePipCall,
                           "pip install -r " + (build_dir("p1") / "requirements.txt").string() + " -q",
                       }));
    EXPECT_EQ(test::read_text(dir / "requirements.txt"), kFirst);
    // The interpreter's real version, not a fixed one.
    EXPECT_EQ(lockfile("p1"), (EnvLockfile{{{"numpy", "1.26"}, {"pandas", ">=2"}}, reqs(kFirst).key(),
                                            EnvType::of(false), "3.12.1"}));
    // Built aside: the scripts name the place the environment now has.
    EXPECT_EQ(test::read_text(dir / "bin" / "tool"), "#!" + (dir / "bin" / "python").string() + "\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"env-p1-py3.12"});
    EXPECT_TRUE(logs.has(LogLevel::Info, "Creating new env for pipeline p1"));
}

TEST_F(EnvManagerTest, GivesNewEnvironmentsThePinnedPicklerAndLocalWheelNeverABareName) {
    const EnvManager envs = manager(ChildSupport{"3.0.0", fs::path("/wheels/vorn-0.2.5-cp312-linux.whl")});
    ASSERT_TRUE(envs.ensure_env("p1", reqs("")));
    const fs::path dir = build_dir("p1");
    EXPECT_EQ(calls(), (std::vector<std::string>{
                                      venv_call(dir),
                                      kEnsurePipCall,
                                      "pip install cloudpickle==3.0.0 -q",
                                      "pip install --no-deps /wheels/vorn-0.2.5-cp312-linux.whl -q",
                                      "pip install -r " + (dir / "requirements.txt").string() + " -q",
                                  }));
    EXPECT_TRUE(lockfile("p1").packages.empty());
    // The child's codec is pinned like the pickler; a failed install of it is
    // only a warning (the child reads and writes without it): one, that
    // names the environment and what it lacks.
    const EnvManager with_codec = manager(ChildSupport{"3.0.0", std::nullopt, "3.10.1"});
    tools.fail("orjson-install");
    logs.clear();
    ASSERT_TRUE(with_codec.ensure_env("p3", reqs(kFirst)));
    EXPECT_EQ(calls(), (std::vector<std::string>{
                                      venv_call(build_dir("p3")),
                                      kEnsurePipCall,
                                      "pip install cloudpickle==3.0.0 -q",
                                      "pip install orjson==3.10.1 -q",
                                      "pip install -r " + (build_dir("p3") / "requirements.txt").string() + " -q",
                                  }));
    EXPECT_EQ(logs.at(LogLevel::Warn),
              std::vector<std::string>{"The environment of pipeline p3 (requirements: numpy==1.26, pandas>=2) was "
                                       "built without orjson==3.10.1 (pip install failed:\nERROR: no orjson)"});
    tools.heal("orjson-install");
    // Without anything configured nothing but the requirements is installed.
    ASSERT_TRUE(manager().ensure_env("p2", reqs("")));
    const auto made = calls();
    EXPECT_EQ(made.size(), 3U);
    for (const std::string& call : made) {
        EXPECT_EQ((" " + call + " ").find(" vorn "), std::string::npos) << call;
        EXPECT_EQ(call.find("cloudpickle"), std::string::npos) << call;
    }
}

TEST_F(EnvManagerTest, ReusesWhenOnlyCommentsBlanksOrOrderChange) {
    const EnvManager envs = manager();
    ASSERT_TRUE(envs.ensure_env("p1", reqs(kFirst)));
    calls();
    const std::string lock_before = test::read_text(env_dir("p1") / "lockfile.json");
    auto again = envs.ensure_env("p1", reqs("  pandas>=2\n\n#other comment\r\nnumpy==1.26"));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, env_dir("p1") / "bin" / "python");
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(test::read_text(env_dir("p1") / "lockfile.json"), lock_before);
    EXPECT_TRUE(logs.has(LogLevel::Info, "Reusing env for pipeline p1 (hash match)"));
}

TEST_F(EnvManagerTest, UpdatesInPlaceInstallingChangedAndRemovingDropped) {
    const EnvManager envs = manager();
    ASSERT_TRUE(envs.ensure_env("p1", reqs(kFirst)));
    calls();
    const std::string next = "numpy==2.0\nscipy\n";
    ASSERT_TRUE(envs.ensure_env("p1", reqs(next)));
    EXPECT_EQ(calls(), (std::vector<std::string>{"pip uninstall pandas -y -q",
                                                            "pip install numpy==2.0 scipy -q"}));
    EXPECT_EQ(lockfile("p1"), (EnvLockfile{{{"numpy", "2.0"}, {"scipy", "latest"}}, reqs(next).key(),
                                            EnvType::of(false), "3.12.1"}));
    EXPECT_EQ(test::read_text(env_dir("p1") / "requirements.txt"), kFirst) << "kept as first received";
    EXPECT_TRUE(logs.has(LogLevel::Info, "Updating env for pipeline p1 (requirements changed)"));
    EXPECT_TRUE(logs.has(LogLevel::Info, "  \u2191 numpy: 1.26 \u2192 2.0"));
    EXPECT_TRUE(logs.has(LogLevel::Info, "  - pandas"));
}

// A job's pipeline id and its requirements are a peer's text: a terminal's
// control sequence in them is logged escaped.
TEST_F(EnvManagerTest, APeersIdAndRequirementNamesAreLoggedEscaped) {
    const EnvManager envs = manager();
    const std::string id = "p\x1b[2J";
    auto first = envs.ensure_env(id, reqs("tq\x07" "dm==1\nold\x1b" "name\n"));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(envs.ensure_env(id, reqs("tq\x07" "dm==2\n")));
    ASSERT_TRUE(envs.ensure_env(id, reqs("tq\x07" "dm==2\n")));
    for (const char* line : {"Creating new env for pipeline p\\u{1b}[2J",
                             "Updating env for pipeline p\\u{1b}[2J (requirements changed)",
                             "  \u2191 tq\\u{7}dm: 1 \u2192 2", "  - old\\u{1b}name",
                             "Reusing env for pipeline p\\u{1b}[2J (hash match)"}) {
        EXPECT_TRUE(logs.has(LogLevel::Info, line)) << line;
    }
    for (const std::string& message : logs.messages()) {
        EXPECT_EQ(message.find_first_of("\x1b\x07"), std::string::npos) << message;
    }
}

TEST_F(EnvManagerTest, UpdateThatChangesNoPackageOnlyRewritesTheLockfile) {
    const EnvManager envs = manager();
    ASSERT_TRUE(envs.ensure_env("p1", reqs(kFirst)));
    calls();
    // Names differ only in letter case: another hash, the same map.
    ASSERT_TRUE(envs.ensure_env("p1", reqs("NumPy==1.26\nPandas>=2")));
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(lockfile("p1").requirements_hash, reqs("NumPy==1.26\nPandas>=2").key());

    ASSERT_TRUE(envs.ensure_env("p1", reqs("numpy==1.26")));
    EXPECT_EQ(calls(), std::vector<std::string>{"pip uninstall pandas -y -q"});
    EXPECT_EQ(lockfile("p1").packages, (RequirementMap{{"numpy", "1.26"}}));
}

// An environment that cannot be trusted is built again aside and swapped in:
// an unreadable record, one of another Python (older releases wrote "3.11"
// whatever the interpreter), or an interpreter that has gone.
TEST_F(EnvManagerTest, UntrustedEnvironmentsAreRebuiltAsideAndSwappedIn) {
    const EnvManager envs = manager();
    const std::function<void()> spoil[] = {
        [&] { test::write_text(env_dir("p1") / "lockfile.json", "garbage"); },
        [&] {
            test::write_text(env_dir("p1") / "lockfile.json",
                             R"({"packages":{},"requirements_hash":"x","env_type":"pipenv","python_version":"3.11"})");
        },
        [&] { test::write_text(env_dir("p1") / "lockfile.json", R"({"packages":{},"env_type":"venv","python_version":"3.11"})"); },
        [&] {
            EnvLockfile old = lockfile("p1");
            old.python_version = "3.11";
            test::write_text(env_dir("p1") / "lockfile.json", old.to_text());
        },
        [&] { fs::remove(env_dir("p1") / "bin" / "python"); },
    };
    for (std::size_t i = 0; i < std::size(spoil); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(envs.ensure_env("p1", reqs(kFirst)));
        calls();
        spoil[i]();
        test::write_text(env_dir("p1") / "left-over", "from the old build");
        auto rebuilt = envs.ensure_env("p1", reqs(kFirst));
        ASSERT_TRUE(rebuilt) << rebuilt.error().message();
        EXPECT_EQ(*rebuilt, env_dir("p1") / "bin" / "python");
        const auto made = calls();
        ASSERT_FALSE(made.empty());
        EXPECT_EQ(made.front(), venv_call(build_dir("p1")));
        EXPECT_EQ(lockfile("p1").requirements_hash, reqs(kFirst).key());
        EXPECT_EQ(lockfile("p1").python_version, "3.12.1");
        EXPECT_FALSE(fs::exists(env_dir("p1") / "left-over"));
        EXPECT_EQ(entries(), std::vector<std::string>{"env-p1-py3.12"});
    }
}

// Workers of different Pythons on one base never share an environment, nor
// rebuild each other's.
TEST_F(EnvManagerTest, EachPythonVersionHasItsOwnEnvironment) {
    const EnvManager envs = manager();
    ASSERT_TRUE(envs.ensure_env("p1", reqs(kFirst)));
    tools.set_version("3.13.0");
    auto other = envs.ensure_env("p1", reqs(kFirst));
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_EQ(*other, env_dir("p1", "3.13") / "bin" / "python");
    EXPECT_EQ(calls().size(), 6U) << "two builds";
    EXPECT_EQ(lockfile("p1").python_version, "3.12.1");
    auto newer = EnvLockfile::from_text(test::read_text(env_dir("p1", "3.13") / "lockfile.json"));
    ASSERT_TRUE(newer);
    EXPECT_EQ(newer->python_version, "3.13.0");
    // A micro release of the same Python keeps using its environment.
    tools.set_version("3.12.7");
    ASSERT_TRUE(envs.ensure_env("p1", reqs(kFirst)));
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(entries(), (std::vector<std::string>{"env-p1-py3.12", "env-p1-py3.13"}));
}

// An index that is down fails the pinned pickler, the pinned codec and the
// requirements alike: one failed build once gave three warnings. The build's
// failure is its caller's to tell, once; the manager warns of nothing.
TEST_F(EnvManagerTest, AFailedBuildWarnsOfNothingItself) {
    const EnvManager envs = manager(ChildSupport{"3.0.0", std::nullopt, "3.10.1"});
    tools.fail("pip-install");
    auto failed = envs.ensure_env("p1", reqs(kFirst));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "pip install failed:\nERROR: No matching distribution (from https://****@index.example/simple)\n");
    EXPECT_EQ(calls().size(), 5u) << "the pins were tried";
    EXPECT_TRUE(logs.at(LogLevel::Warn).empty()) << ::testing::PrintToString(logs.at(LogLevel::Warn));
}

TEST_F(EnvManagerTest, RefusesPathLikeIdsAndOptionLinesBeforeDoingAnything) {
    const EnvManager envs = manager();
    struct Case {
        std::string id;
        std::string requirements;
        std::string error;
    };
    const Case cases[] = {
        {"a/b", "", "invalid pipeline id: it must not contain '/' or a NUL byte"},
        {"../../etc", "", "invalid pipeline id: it must not contain '/' or a NUL byte"},
        {std::string("a\0b", 3), "", "invalid pipeline id: it must not contain '/' or a NUL byte"},
        {"p1", "numpy\n-r /etc/other.txt\n", "invalid requirement: -r /etc/other.txt"},
        {"p1", "  --index-url https://evil.example/simple  ", "invalid requirement: --index-url https://evil.example/simple"},
        {"p1", "-e .", "invalid requirement: -e ."},
    };
    for (const Case& c : cases) {
        auto got = envs.ensure_env(c.id, reqs(c.requirements));
        ASSERT_FALSE(got) << c.id;
        EXPECT_EQ(got.error().message(), c.error);
    }
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(fs::is_empty(base.path / "envs"));
    EXPECT_FALSE(fs::exists(base.path / "etc"));
}

TEST_F(EnvManagerTest, AFailedBuildLeavesNothingAndTheNextOneSucceeds) {
    const EnvManager envs = manager();
    struct Case {
        std::string step;
        std::string error;
        std::string how = "fail-";
    };
    const Case cases[] = {
        {"venv", "venv creation failed: Error: ensurepip is not available\n"},
        // The index URL's credentials never reach the error (nor the peer it goes to).
        {"pip-install",
         "pip install failed:\nERROR: No matching distribution (from https://****@index.example/simple)\n"},
        // Killed without a word: how it ended is the whole reason ("pip
        // install failed:" with nothing after it said nothing).
        {"pip-install", "pip install failed: killed by signal 9", "kill-"},
        // The disk full halfway: said first, and the half-written package
        // goes with the build.
        {"pip-install",
         "pip install failed: " + std::string(kDiskFull) +
             "\nERROR: Could not install packages due to an OSError: [Errno 28] No space left on device\n",
         "full-"},
        // The disk full while ensurepip puts pip in: said as pip's is, with
        // ensurepip's own last lines (venv would hide them behind "returned
        // non-zero exit status 1").
        {"ensurepip",
         "venv creation failed: " + std::string(kDiskFull) +
             "\nERROR: Could not install packages due to an OSError: [Errno 28] No space left on device\n"
             "subprocess.CalledProcessError: Command '[...]' returned non-zero exit status 1.\n",
         "full-"},
        // The environment's interpreter is run before the environment is kept.
        {"python", "Python " + (build_dir("p1") / "bin" / "python").string() + " cannot run: python: cannot run\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how + c.step);
        tools.fail(c.step, c.how);
        auto failed = envs.ensure_env("p1", reqs(kFirst));
        ASSERT_FALSE(failed);
        std::string text = failed.error().message();
        text = std::regex_replace(text, std::regex(R"((/\.build-[^ /]+)-[0-9a-f]+)"), "$1");
        EXPECT_EQ(text, c.error);
        EXPECT_TRUE(entries().empty()) << "nothing left behind";
        tools.heal(c.step, c.how);
        calls();
        // The same requirements, the tools mended: a complete environment.
        ASSERT_TRUE(envs.ensure_env("p1", reqs(kFirst)));
        EXPECT_EQ(calls().front(), venv_call(build_dir("p1")));
        EXPECT_EQ(entries(), std::vector<std::string>{"env-p1-py3.12"});
        fs::remove_all(env_dir("p1"));
    }

    // A failed update keeps the old lockfile, so the same request updates again.
    ASSERT_TRUE(envs.ensure_env("p1", reqs(kFirst)));
    tools.fail("pip-install");
    ASSERT_FALSE(envs.ensure_env("p1", reqs("numpy==2.0")));
    EXPECT_EQ(lockfile("p1").requirements_hash, reqs(kFirst).key());
    tools.heal("pip-install");
    calls();
    ASSERT_TRUE(envs.ensure_env("p1", reqs("numpy==2.0")));
    EXPECT_EQ(calls(), (std::vector<std::string>{"pip uninstall pandas -y -q", "pip install numpy==2.0 -q"}));
}

// The worker's child cannot start without cloudpickle. An environment whose
// pip was killed while it installed the pin was kept, and every plan of its
// requirements then failed at its child's start, the cause only in the
// worker's log. Whatever failed, an interpreter that cannot import it fails
// the build, which says why and leaves nothing, and the next build starts
// afresh; one whose requirements brought cloudpickle runs the child all the
// same. A job's environment runs no child and needs none.
TEST_F(EnvManagerTest, AnEnvironmentThatCannotRunTheChildIsNotKept) {
    ChildSupport pinned{"3.0.0"};
    pinned.runs_child = true;
    ChildSupport unpinned;  // the worker's interpreter could not tell its version
    unpinned.runs_child = true;
    const std::string cannot = std::string(kChildCannotRun) +
                               ": its Python cannot import cloudpickle (ModuleNotFoundError: No module named "
                               "'cloudpickle')";
    struct Case {
        const char* name;
        ChildSupport support;
        std::string requirements;
        std::string fails;  // the step that fails, none when empty
        std::string how;
        std::optional<std::string> error;  // none: kept
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"the pin's pip killed", pinned, kFirst, "cloudpickle-install", "kill-",
         cannot + "; it was built without cloudpickle==3.0.0 (pip install failed: killed by signal 9)", {}},
        {"no pin known", unpinned, kFirst, "", "", cannot, {}},
        {"the requirements bring it", unpinned, "cloudpickle==2.2\n", "", "", std::nullopt, {}},
        {"the pin refused, the requirements bring it", pinned, "cloudpickle>=2\n", "cloudpickle-install", "fail-",
         std::nullopt,
         {"The environment of pipeline p1 (requirements: cloudpickle>=2) was built without cloudpickle==3.0.0 "
          "(pip install failed:\nERROR: no cloudpickle)"}},
        {"a job's environment", ChildSupport{}, kFirst, "", "", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.fails.empty()) tools.fail(c.fails, c.how);
        logs.clear();
        calls();
        const EnvManager envs = manager(c.support);
        auto built = envs.ensure_env("p1", reqs(c.requirements));
        if (c.error) {
            ASSERT_FALSE(built);
            EXPECT_EQ(built.error().message(), *c.error);
            EXPECT_TRUE(entries().empty()) << "kept: " << ::testing::PrintToString(entries());
        } else {
            ASSERT_TRUE(built) << built.error().message();
            EXPECT_EQ(entries(), std::vector<std::string>{"env-p1-py3.12"});
        }
        // A failure is its caller's to tell, once.
        EXPECT_EQ(logs.at(LogLevel::Warn), c.warnings);
        if (!c.fails.empty()) tools.heal(c.fails, c.how);
        if (c.error && c.support.cloudpickle_version) {
            // The next attempt builds afresh, and the pin installs this time.
            calls();
            ASSERT_TRUE(envs.ensure_env("p1", reqs(c.requirements)));
            const auto made = calls();
            ASSERT_FALSE(made.empty());
            EXPECT_EQ(made.front(), venv_call(build_dir("p1")));
            EXPECT_EQ(entries(), std::vector<std::string>{"env-p1-py3.12"});
        }
        fs::remove_all(env_dir("p1"));
    }
}

// One kept (by a release that kept them) that cannot run the child is built
// again aside and swapped in; one that can is reused untouched.
TEST_F(EnvManagerTest, AKeptEnvironmentThatCannotRunTheChildIsRebuilt) {
    ChildSupport pinned{"3.0.0"};
    pinned.runs_child = true;
    const EnvManager envs = manager(pinned);
    ASSERT_TRUE(envs.ensure_env("p1", reqs(kFirst)));
    calls();
    ASSERT_TRUE(envs.ensure_env("p1", reqs(kFirst)));
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(logs.has(LogLevel::Info, "Reusing env for pipeline p1 (hash match)"));
    fs::remove_all(env_dir("p1") / "lib" / "site-packages" / "cloudpickle");
    auto rebuilt = envs.ensure_env("p1", reqs(kFirst));
    ASSERT_TRUE(rebuilt) << rebuilt.error().message();
    EXPECT_EQ(*rebuilt, env_dir("p1") / "bin" / "python");
    const auto made = calls();
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.front(), venv_call(build_dir("p1")));
    EXPECT_TRUE(fs::exists(env_dir("p1") / "lib" / "site-packages" / "cloudpickle"));
    EXPECT_TRUE(logs.has(LogLevel::Info, "Rebuilding env for pipeline p1 (its Python cannot import cloudpickle "
                                         "(ModuleNotFoundError: No module named 'cloudpickle'))"));
    EXPECT_EQ(entries(), std::vector<std::string>{"env-p1-py3.12"});
}

// pip and ensurepip keep their temporary files in TMPDIR (unpacked
// downloads, build trees, a certificate bundle), and killed builds once left
// tens of megabytes in the worker's. A build's commands are given a
// directory inside the build as TMPDIR, TEMP and TMP, which goes with it:
// killed or complete, nothing is left in the worker's, nor in the
// environment kept; an update in place has one inside the environment for
// as long as it runs.
TEST_F(EnvManagerTest, ABuildsCommandsKeepTheirTemporaryFilesInsideTheBuild) {
    TempDir worker_tmp;
    const test::ScopedEnv tmpdir("TMPDIR", worker_tmp.path.string());
    const test::ScopedEnv temp("TEMP", worker_tmp.path.string());
    const test::ScopedEnv tmp("TMP", worker_tmp.path.string());
    const EnvManager envs = manager();
    tools.litter_tmp();
    auto temps = [&] {
        static const std::regex unique(R"((/\.build-[^ /]+)-[0-9a-f]+)");
        std::vector<std::string> out;
        for (const std::string& t : tools.take_temps()) out.push_back(std::regex_replace(t, unique, "$1"));
        return out;
    };
    auto given = [](const std::string& tool, const fs::path& dir) {
        return tool + " TMPDIR=" + dir.string() + " TEMP=" + dir.string() + " TMP=" + dir.string();
    };
    const fs::path aside = build_dir("p1") / kBuildTempDir;

    tools.fail("pip-install", "kill-");
    auto killed = envs.ensure_env("p1", reqs(kFirst));
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().message(), "pip install failed: killed by signal 9");
    EXPECT_EQ(temps(),
              (std::vector<std::string>{given("python3", aside), given("ensurepip", aside), given("pip", aside)}));
    EXPECT_TRUE(fs::is_empty(worker_tmp.path)) << "left in the worker's TMPDIR";
    EXPECT_TRUE(entries().empty());
    tools.heal("pip-install", "kill-");

    ASSERT_TRUE(envs.ensure_env("p1", reqs(kFirst)));
    EXPECT_EQ(temps(),
              (std::vector<std::string>{given("python3", aside), given("ensurepip", aside), given("pip", aside)}));
    EXPECT_FALSE(fs::exists(env_dir("p1") / kBuildTempDir)) << "kept with the environment";

    ASSERT_TRUE(envs.ensure_env("p1", reqs("numpy==2.0")));
    const fs::path in_place = env_dir("p1") / kBuildTempDir;
    EXPECT_EQ(temps(), (std::vector<std::string>{given("pip", in_place), given("pip", in_place)}));
    EXPECT_FALSE(fs::exists(in_place));
    EXPECT_TRUE(fs::is_empty(worker_tmp.path)) << "left in the worker's TMPDIR";
}

// What a process that ended in the middle of a build left aside goes with
// the next build of that environment once it is a day old; a younger one
// may be another process's build in progress.
TEST_F(EnvManagerTest, BuildsLeftBehindADayAgoAreRemoved) {
    const EnvManager envs = manager();
    fs::create_directories(base.path / "envs");
    const fs::path old_build = base.path / "envs" / ".build-env-p1-py3.12-0123abcd";
    const fs::path old_env = base.path / "envs" / ".old-env-p1-py3.12-4567";
    const fs::path young_build = base.path / "envs" / ".build-env-p1-py3.12-89ef";
    const fs::path other = base.path / "envs" / ".build-env-p10-py3.12-0123";
    for (const fs::path& dir : {old_build, old_env, young_build, other}) {
        fs::create_directories(dir / "bin");
        if (dir != young_build) fs::last_write_time(dir, fs::file_time_type::clock::now() - std::chrono::hours(25));
    }
    ASSERT_TRUE(envs.ensure_env("p1", reqs(kFirst)));
    EXPECT_EQ(entries(), (std::vector<std::string>{".build-env-p1-py3.12-89ef", ".build-env-p10-py3.12-0123",
                                                   "env-p1-py3.12"}));
}

TEST_F(EnvManagerTest, MissingToolsAreErrors) {
    const EnvManager envs = manager();
    TempDir empty;
    PathGuard nothing(empty.path, true);
    auto no_python = envs.ensure_env("p2", reqs(kFirst));
    ASSERT_FALSE(no_python);
    EXPECT_EQ(no_python.error().message(), "Failed to create venv: No such file or directory (os error 2)");
    auto no_conda = manager({}, true).ensure_env("p3", reqs(kFirst));
    ASSERT_FALSE(no_conda);
    EXPECT_EQ(no_conda.error().message(), "Failed to create conda env: No such file or directory (os error 2)");
    EXPECT_TRUE(entries().empty());
}

TEST_F(EnvManagerTest, CondaBuildsRecordTheirType) {
    const EnvManager envs = manager({}, true);
    tools.set_version("3.11.9");
    ASSERT_TRUE(envs.ensure_env("p1", reqs("numpy")));
    const fs::path dir = build_dir("p1", "3.11");
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "conda create -p " + dir.string() + " python=3.11 -y -q",
                           "pip install -r " + (dir / "requirements.txt").string() + " -q",
                       }));
    auto lock = EnvLockfile::from_text(test::read_text(env_dir("p1", "3.11") / "lockfile.json"));
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->env_type, EnvType::of(true));
    EXPECT_EQ(lock->python_version, "3.11.9");
    tools.fail("conda");
    auto failed = envs.ensure_env("p2", reqs(""));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "conda create failed: CondaError: no python\n");
}

TEST_F(EnvManagerTest, RefusesABaseDirectoryThatIsALink) {
    TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path, base.path / "linked");
    const EnvManager envs(base.path / "linked", false);
    auto got = envs.ensure_env("p1", reqs(""));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), (base.path / "linked").string() + " is a symbolic link");
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(fs::is_empty(elsewhere.path));
}

TEST_F(EnvManagerTest, OnePipelineIsBuiltOnceWhenAskedTwiceAtOnce) {
    const EnvManager envs = manager();
    tools.slow_venv();
    std::vector<std::thread> threads;
    std::vector<int> ok(3);  // one element each: a vector<bool> packs them into one word
    for (std::size_t i = 0; i < ok.size(); ++i) {
        // Two of the same pipeline, one other.
        threads.emplace_back([&, i] { ok[i] = envs.ensure_env(i < 2 ? "same" : "other", reqs(kFirst)).has_value(); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, std::vector<int>(3, 1));
    const auto made = calls();
    EXPECT_EQ(std::count(made.begin(), made.end(), venv_call(build_dir("same"))), 1);
    EXPECT_EQ(std::count(made.begin(), made.end(), venv_call(build_dir("other"))), 1);
}

// A build given up through its stop: the command it runs is killed, by the
// id it was started with, with what it started itself (a build helper that
// would write on into the build), no later one starts, and nothing is left
// behind.
TEST_F(EnvManagerTest, ABuildGivenUpKillsItsCommandAndLeavesNothing) {
    const EnvManager envs = manager();
    const fs::path pids = tools.dir.path / "pip.pids";
    const fs::path helpers = tools.dir.path / "helper.pids";
    // A pip waiting for an index that never answers, with a helper of its own.
    test::write_text(tools.dir.path / "templates" / "pip",
                     "#!/bin/sh\nsleep 600 &\necho $! >> '" + helpers.string() + "'\necho $$ >> '" +
                         pids.string() + "'\nexec sleep 600\n");

    BuildStop early;
    early.stop();
    auto none = envs.ensure_env("p1", reqs(kFirst), &early);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), kBuildStopped);
    EXPECT_TRUE(calls().empty());

    BuildStop stop;
    auto build = std::async(std::launch::async, [&] { return envs.ensure_env("p1", reqs(kFirst), &stop); });
    struct StopOnExit {
        BuildStop& stop;
        ~StopOnExit() { stop.stop(); }
    } stop_on_exit{stop};
    const auto deadline = std::chrono::steady_clock::now() + test_support::kHangDeadline;
    while (test::read_text(pids).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<std::string> started = test::lines_of(test::read_text(pids));
    ASSERT_EQ(started.size(), 1u);
    stop.stop();
    ASSERT_EQ(build.wait_for(test_support::kHangDeadline), std::future_status::ready);
    auto given_up = build.get();
    ASSERT_FALSE(given_up);
    EXPECT_EQ(given_up.error().message(), kBuildStopped);
    EXPECT_EQ(::kill(std::stoi(started[0]), 0), -1) << "pip still runs";
    const std::vector<std::string> helper = test::lines_of(test::read_text(helpers));
    ASSERT_EQ(helper.size(), 1u);
    // Killed with pip's group; orphaned, it is reaped by whoever adopted it.
    const auto helper_deadline = std::chrono::steady_clock::now() + test_support::kHangDeadline;
    while (!gone(std::stoi(helper[0])) && std::chrono::steady_clock::now() < helper_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone(std::stoi(helper[0]))) << "pip's helper still runs";
    EXPECT_EQ(test::lines_of(test::read_text(pids)).size(), 1u) << "a command started after the stop";
    EXPECT_TRUE(entries().empty()) << ::testing::PrintToString(entries());
}

// An index that accepts connections and never answers held a build, and
// its plan, for good. Past its time limit a build's command is killed with
// its group (a helper pip started included), what was built is removed, and
// the error names the limit and the requirements; with a stop or without.
TEST_F(EnvManagerTest, ABuildPastItsTimeLimitEndsWithItsGroupAndLeavesNothing) {
    // Long enough for the fake venv to be made on a loaded machine, so that
    // it is pip that runs into the limit.
    constexpr std::chrono::seconds kLimit{5};
    const EnvManager envs(base.path / "envs", false, {}, kLimit);
    EXPECT_EQ(envs.build_limit(), kLimit);
    EXPECT_EQ(manager().build_limit(), kBuildTimeLimit);
    const fs::path pids = tools.dir.path / "pip.pids";
    // A pip waiting for an index that never answers, with a helper of its own.
    test::write_text(tools.dir.path / "templates" / "pip",
                     "#!/bin/sh\nsleep 600 &\necho \"$$ $!\" >> '" + pids.string() + "'\nexec sleep 600\n");
    for (const bool with_stop : {false, true}) {
        SCOPED_TRACE(with_stop ? "with a stop" : "without a stop");
        fs::remove(pids);
        BuildStop stop;
        const auto began = std::chrono::steady_clock::now();
        auto build = std::async(std::launch::async,
                                [&] { return envs.ensure_env("p1", reqs(kFirst), with_stop ? &stop : nullptr); });
        // A build that ignored its limit would sleep ten minutes.
        ASSERT_EQ(build.wait_for(kLimit + test_support::kHangDeadline), std::future_status::ready);
        EXPECT_GE(std::chrono::steady_clock::now() - began, kLimit);
        auto timed_out = build.get();
        ASSERT_FALSE(timed_out);
        EXPECT_EQ(timed_out.error().message(),
                  std::string(kBuildTimedOut) + " of 5 seconds and was ended; its requirements: numpy==1.26, pandas>=2");
        std::istringstream started(test::read_text(pids));
        pid_t pip = -1;
        pid_t helper = -1;
        ASSERT_TRUE(started >> pip >> helper) << "pip never started";
        // Orphaned once its group is killed, a process is reaped by whoever adopted it.
        const auto deadline = std::chrono::steady_clock::now() + test_support::kHangDeadline;
        while (!(gone(pip) && gone(helper)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(gone(pip)) << "pip still runs";
        EXPECT_TRUE(gone(helper)) << "pip's helper still runs";
        EXPECT_TRUE(entries().empty()) << ::testing::PrintToString(entries());
        EXPECT_FALSE(stop.stopped());
    }
}

// Each pip call leaving a process that holds its streams once made a
// 0.5 s build wait for every one of them in turn. With a stop or without,
// as a served worker and a job build.
TEST_F(EnvManagerTest, APipThatLeavesAProcessHoldingItsStreamsDoesNotHoldTheBuild) {
    const fs::path pip = tools.dir.path / "templates" / "pip";
    test::write_text(pip, test::read_text(pip) + "( sleep 60 ) &\n");
    for (bool with_stop : {false, true}) {
        SCOPED_TRACE(with_stop ? "with a stop" : "without a stop");
        const std::string id = with_stop ? "stopped" : "plain";
        BuildStop stop;
        const auto start = std::chrono::steady_clock::now();
        auto built = manager().ensure_env(id, reqs(kFirst), with_stop ? &stop : nullptr);
        ASSERT_TRUE(built) << built.error().message();
        // Not one 60 s per pip call; room for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_EQ(*built, env_dir(id) / "bin" / "python");
    }
}

// An interpreter that never answers (a site hook waiting on the network, a
// stopped file system) once held the worker's first build, and every other
// client's behind it, for good: the builder's version is asked within the
// build's limit (at most kInterpreterAnswerLimit), and the build fails so.
TEST_F(EnvManagerTest, ABuilderThatNeverAnswersFailsTheBuildWithinItsLimit) {
    TempDir hanging;
    test::write_script(hanging.path, "python3", "exec sleep 120\n");
    PathGuard first(hanging.path, false);
    const EnvManager envs(base.path / "envs", false, {}, std::chrono::seconds(2));
    auto build = std::async(std::launch::async, [&] { return envs.ensure_env("p1", reqs(kFirst)); });
    ASSERT_EQ(build.wait_for(test_support::kHangDeadline), std::future_status::ready) << "the build waits for ever";
    auto got = build.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Python python3 did not answer within 2 seconds");
    EXPECT_TRUE(entries().empty());
}

TEST(ChildSupport, TakesThePicklerVersionOfTheWorkersInterpreter) {
    TempDir dir;
    struct Case {
        const char* body;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {"printf '3.1.1'\n", "3.1.1"},
        {"printf '2.2.1.post0\\n'\n", "2.2.1.post0"},
        {"printf -- '--index-url=https://evil.example'\n", std::nullopt},
        {"printf '3.1 ; rm'\n", std::nullopt},
        {"exit 1\n", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto python = test::write_script(dir.path, "py", c.body);
        const ChildSupport support = child_support_of(python.string(), fs::path("vorn.whl"));
        EXPECT_EQ(support.cloudpickle_version, c.version) << c.body;
        // The stand-in answers every question alike: orjson's version too.
        EXPECT_EQ(support.orjson_version, c.version) << c.body;
        EXPECT_EQ(support.vorn_wheel, fs::current_path() / "vorn.whl");
    }
}

// The worker's interpreter that never answers is asked within a bound (the
// worker asks it under a lock its builds share): it tells no version, and
// says so.
TEST(ChildSupport, AnInterpreterThatNeverAnswersTellsNothingWithinTheBound) {
    TempDir dir;
    LogCapture logs;
    const auto python = test::write_script(dir.path, "py", "exec sleep 120\n");
    auto asked = std::async(std::launch::async,
                            [&] { return child_support_of(python.string(), std::nullopt, std::chrono::seconds(1)); });
    ASSERT_EQ(asked.wait_for(test_support::kHangDeadline), std::future_status::ready) << "asked without a bound";
    const ChildSupport support = asked.get();
    EXPECT_FALSE(support.cloudpickle_version);
    EXPECT_FALSE(support.orjson_version);
    const std::string no_answer = "Python " + python.string() + " did not answer within 1 second with its ";
    EXPECT_EQ(logs.at(LogLevel::Warn),
              (std::vector<std::string>{no_answer + "cloudpickle version: new environments get none pinned",
                                        no_answer + "orjson version: new environments get none pinned"}));
}

}  // namespace
}  // namespace vorn::host
