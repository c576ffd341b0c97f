// Environments built by fake "python3 -m venv" and fake "pip" scripts that log
// their argument vectors: creation, reuse, update in place, refusals and
// failures. Nothing here reaches a package index.
#include "vorn/host/env_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "env_fakes.hpp"
#include "log_capture.hpp"
#include "vorn/host/env_lockfile.hpp"

namespace vorn::host {
namespace {

namespace fs = std::filesystem;
using test::FakePythonTools;
using test::LogCapture;
using test::PathGuard;
using test::TempDir;
using worker::LogLevel;

constexpr const char* kFirst = "numpy==1.26\n# data frames\npandas>=2\n";

class EnvManagerTest : public ::testing::Test {
protected:
    EnvManagerTest() : path_(tools.dir.path, false) {}

    EnvManager manager(ChildSupport support = {}, bool conda = false) {
        return EnvManager(base.path / "envs", conda, std::move(support));
    }
    fs::path env_dir(const std::string& id) const { return base.path / "envs" / ("env-" + id); }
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

    auto python = envs.ensure_env("p1", kFirst);
    ASSERT_TRUE(python) << python.error().message();
    const fs::path dir = env_dir("p1");
    EXPECT_EQ(*python, dir / "bin" / "python");
    EXPECT_EQ(tools.take_calls(), (std::vector<std::string>{
                                      "python3 -m venv " + dir.string(),
                                      "pip install -r " + (dir / "requirements.txt").string() + " -q",
                                  }));
    EXPECT_EQ(test::read_text(dir / "requirements.txt"), kFirst);
    EXPECT_EQ(lockfile("p1"), (EnvLockfile{{{"numpy", "1.26"}, {"pandas", ">=2"}}, requirements_hash(kFirst),
                                            EnvType::of(false), "3.11"}));
    EXPECT_TRUE(logs.has(LogLevel::Info, "Creating new env for pipeline p1"));
}

TEST_F(EnvManagerTest, GivesNewEnvironmentsThePinnedPicklerAndLocalWheelNeverABareName) {
    const EnvManager envs = manager(ChildSupport{"3.0.0", fs::path("/wheels/vorn-0.2.5-cp312-linux.whl")});
    ASSERT_TRUE(envs.ensure_env("p1", ""));
    const fs::path dir = env_dir("p1");
    EXPECT_EQ(tools.take_calls(), (std::vector<std::string>{
                                      "python3 -m venv " + dir.string(),
                                      "pip install cloudpickle==3.0.0 -q",
                                      "pip install --no-deps /wheels/vorn-0.2.5-cp312-linux.whl -q",
                                      "pip install -r " + (dir / "requirements.txt").string() + " -q",
                                  }));
    EXPECT_TRUE(lockfile("p1").packages.empty());
    // The child's codec is pinned like the pickler; a failed install of it is
    // only a warning (the child reads and writes without it).
    const EnvManager with_codec = manager(ChildSupport{"3.0.0", std::nullopt, "3.10.1"});
    tools.fail("orjson-install");
    ASSERT_TRUE(with_codec.ensure_env("p3", ""));
    EXPECT_EQ(tools.take_calls(), (std::vector<std::string>{
                                      "python3 -m venv " + env_dir("p3").string(),
                                      "pip install cloudpickle==3.0.0 -q",
                                      "pip install orjson==3.10.1 -q",
                                      "pip install -r " + (env_dir("p3") / "requirements.txt").string() + " -q",
                                  }));
    tools.heal("orjson-install");
    // Without anything configured nothing but the requirements is installed.
    ASSERT_TRUE(manager().ensure_env("p2", ""));
    const auto calls = tools.take_calls();
    EXPECT_EQ(calls.size(), 2U);
    for (const std::string& call : calls) {
        EXPECT_EQ((" " + call + " ").find(" vorn "), std::string::npos) << call;
        EXPECT_EQ(call.find("cloudpickle"), std::string::npos) << call;
    }
}

TEST_F(EnvManagerTest, ReusesWhenOnlyCommentsBlanksOrOrderChange) {
    const EnvManager envs = manager();
    ASSERT_TRUE(envs.ensure_env("p1", kFirst));
    tools.take_calls();
    const std::string lock_before = test::read_text(env_dir("p1") / "lockfile.json");
    auto again = envs.ensure_env("p1", "  pandas>=2\n\n#other comment\r\nnumpy==1.26");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, env_dir("p1") / "bin" / "python");
    EXPECT_TRUE(tools.take_calls().empty());
    EXPECT_EQ(test::read_text(env_dir("p1") / "lockfile.json"), lock_before);
    EXPECT_TRUE(logs.has(LogLevel::Info, "Reusing env for pipeline p1 (hash match)"));
}

TEST_F(EnvManagerTest, UpdatesInPlaceInstallingChangedAndRemovingDropped) {
    const EnvManager envs = manager();
    ASSERT_TRUE(envs.ensure_env("p1", kFirst));
    tools.take_calls();
    const std::string next = "numpy==2.0\nscipy\n";
    ASSERT_TRUE(envs.ensure_env("p1", next));
    EXPECT_EQ(tools.take_calls(), (std::vector<std::string>{"pip uninstall pandas -y -q",
                                                            "pip install numpy==2.0 scipy -q"}));
    EXPECT_EQ(lockfile("p1"), (EnvLockfile{{{"numpy", "2.0"}, {"scipy", "latest"}}, requirements_hash(next),
                                            EnvType::of(false), "3.11"}));
    EXPECT_EQ(test::read_text(env_dir("p1") / "requirements.txt"), kFirst) << "kept as first received";
    EXPECT_TRUE(logs.has(LogLevel::Info, "Updating env for pipeline p1 (requirements changed)"));
    EXPECT_TRUE(logs.has(LogLevel::Info, "  \u2191 numpy: 1.26 \u2192 2.0"));
    EXPECT_TRUE(logs.has(LogLevel::Info, "  - pandas"));
}

TEST_F(EnvManagerTest, UpdateThatChangesNoPackageOnlyRewritesTheLockfile) {
    const EnvManager envs = manager();
    ASSERT_TRUE(envs.ensure_env("p1", kFirst));
    tools.take_calls();
    // Names differ only in letter case: another hash, the same map.
    ASSERT_TRUE(envs.ensure_env("p1", "NumPy==1.26\nPandas>=2"));
    EXPECT_TRUE(tools.take_calls().empty());
    EXPECT_EQ(lockfile("p1").requirements_hash, requirements_hash("NumPy==1.26\nPandas>=2"));

    ASSERT_TRUE(envs.ensure_env("p1", "numpy==1.26"));
    EXPECT_EQ(tools.take_calls(), std::vector<std::string>{"pip uninstall pandas -y -q"});
    EXPECT_EQ(lockfile("p1").packages, (RequirementMap{{"numpy", "1.26"}}));
}

TEST_F(EnvManagerTest, UnreadableLockfileRebuildsOverTheDirectory) {
    const EnvManager envs = manager();
    for (const char* broken : {"garbage", R"({"packages":{},"requirements_hash":"x","env_type":"pipenv","python_version":"3.11"})",
                               R"({"packages":{},"env_type":"venv","python_version":"3.11"})"}) {
        ASSERT_TRUE(envs.ensure_env("p1", kFirst));
        tools.take_calls();
        test::write_text(env_dir("p1") / "lockfile.json", broken);
        ASSERT_TRUE(envs.ensure_env("p1", kFirst));
        const auto calls = tools.take_calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), "python3 -m venv " + env_dir("p1").string()) << broken;
        EXPECT_EQ(lockfile("p1").requirements_hash, requirements_hash(kFirst));
    }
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
        auto got = envs.ensure_env(c.id, c.requirements);
        ASSERT_FALSE(got) << c.id;
        EXPECT_EQ(got.error().message(), c.error);
    }
    EXPECT_TRUE(tools.take_calls().empty());
    EXPECT_TRUE(fs::is_empty(base.path / "envs"));
    EXPECT_FALSE(fs::exists(base.path / "etc"));
}

TEST_F(EnvManagerTest, ReportsEachFailingStepAndWritesNoLockfile) {
    const EnvManager envs = manager();
    tools.fail("venv");
    auto venv = envs.ensure_env("p1", kFirst);
    ASSERT_FALSE(venv);
    EXPECT_EQ(venv.error().message(), "venv creation failed: Error: ensurepip is not available\n");
    tools.heal("venv");

    tools.fail("pip-install");
    auto pip = envs.ensure_env("p1", kFirst);
    ASSERT_FALSE(pip);
    // The index URL's credentials never reach the error (nor the peer it goes to).
    EXPECT_EQ(pip.error().message(),
              "pip install failed:\nERROR: No matching distribution (from https://****@index.example/simple)\n");
    EXPECT_FALSE(fs::exists(env_dir("p1") / "lockfile.json"));
    tools.heal("pip-install");
    tools.take_calls();
    ASSERT_TRUE(envs.ensure_env("p1", kFirst));
    EXPECT_EQ(tools.take_calls().front(), "python3 -m venv " + env_dir("p1").string()) << "created again";

    // A failed update keeps the old lockfile, so the same request updates again.
    tools.fail("pip-install");
    ASSERT_FALSE(envs.ensure_env("p1", "numpy==2.0"));
    EXPECT_EQ(lockfile("p1").requirements_hash, requirements_hash(kFirst));
    tools.heal("pip-install");
    tools.take_calls();
    ASSERT_TRUE(envs.ensure_env("p1", "numpy==2.0"));
    EXPECT_EQ(tools.take_calls(), (std::vector<std::string>{"pip uninstall pandas -y -q", "pip install numpy==2.0 -q"}));
}

TEST_F(EnvManagerTest, MissingToolsAndInterpreterAreErrors) {
    const EnvManager envs = manager();
    ASSERT_TRUE(envs.ensure_env("p1", kFirst));
    fs::remove(env_dir("p1") / "bin" / "python");
    auto gone = envs.ensure_env("p1", kFirst);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "Python not found at " + (env_dir("p1") / "bin" / "python").string());

    TempDir empty;
    PathGuard nothing(empty.path, true);
    auto no_python = envs.ensure_env("p2", kFirst);
    ASSERT_FALSE(no_python);
    EXPECT_EQ(no_python.error().message(), "Failed to create venv: No such file or directory (os error 2)");
    auto no_conda = manager({}, true).ensure_env("p3", kFirst);
    ASSERT_FALSE(no_conda);
    EXPECT_EQ(no_conda.error().message(), "Failed to create conda env: No such file or directory (os error 2)");
}

TEST_F(EnvManagerTest, CondaBuildsRecordTheirType) {
    const EnvManager envs = manager({}, true);
    ASSERT_TRUE(envs.ensure_env("p1", "numpy"));
    const fs::path dir = env_dir("p1");
    EXPECT_EQ(tools.take_calls(), (std::vector<std::string>{
                                      "conda create -p " + dir.string() + " python=3.11 -y -q",
                                      "pip install -r " + (dir / "requirements.txt").string() + " -q",
                                  }));
    EXPECT_EQ(lockfile("p1").env_type, EnvType::of(true));
    tools.fail("conda");
    auto failed = envs.ensure_env("p2", "");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "conda create failed: CondaError: no python\n");
}

TEST_F(EnvManagerTest, RefusesABaseDirectoryThatIsALink) {
    TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path, base.path / "linked");
    const EnvManager envs(base.path / "linked", false);
    auto got = envs.ensure_env("p1", "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), (base.path / "linked").string() + " is a symbolic link");
    EXPECT_TRUE(tools.take_calls().empty());
    EXPECT_TRUE(fs::is_empty(elsewhere.path));
}

TEST_F(EnvManagerTest, OnePipelineIsBuiltOnceWhenAskedTwiceAtOnce) {
    const EnvManager envs = manager();
    tools.slow_venv();
    std::vector<std::thread> threads;
    std::vector<int> ok(3);  // one element each: a vector<bool> packs them into one word
    for (std::size_t i = 0; i < ok.size(); ++i) {
        // Two of the same pipeline, one other.
        threads.emplace_back([&, i] { ok[i] = envs.ensure_env(i < 2 ? "same" : "other", kFirst).has_value(); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, std::vector<int>(3, 1));
    const auto calls = tools.take_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "python3 -m venv " + env_dir("same").string()), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "python3 -m venv " + env_dir("other").string()), 1);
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

}  // namespace
}  // namespace vorn::host
