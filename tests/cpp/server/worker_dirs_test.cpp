// The worker's fixed directories in a shared temporary directory: private
// when made, taken over only when they are our own real directories, and
// never named by a worker id that could leave the root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "server_test_support.hpp"
#include "vorn/host/envs/build_lock.hpp"
#include "vorn/host/private_dir.hpp"
#include "vorn/server/worker_server.hpp"

namespace vorn::server {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

bool is_real_dir(const fs::path& p) { return fs::is_directory(fs::symlink_status(p)); }

TEST(WorkerDirsTest, FreshDirectoriesAreMadePrivateUnderTheirFixedNames) {
    testing::TempRoot root;
    Worker w("w1", Capabilities{}, root.path());
    EXPECT_FALSE(w.directory_error());
    EXPECT_EQ(w.local_store()->base_dir(), root.path() / "vorn-uploads-w1");
    EXPECT_EQ(w.envs_dir(), root.path() / "vorn-envs-w1");
    EXPECT_EQ(mode_of(w.local_store()->base_dir()), 0700u);
    EXPECT_EQ(mode_of(w.envs_dir()), 0700u);
}

TEST(WorkerDirsTest, OurOwnExistingDirectoryIsKeptAndNarrowed) {
    testing::TempRoot root;
    const fs::path dir = root.path() / "vorn-uploads-w1";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0777);
    std::ofstream(dir / "kept") << "x";
    Worker w("w1", Capabilities{}, root.path());
    EXPECT_EQ(w.local_store()->base_dir(), dir);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_TRUE(fs::exists(dir / "kept"));
}

// Whatever someone else put under the fixed name is left alone and unused.
// A worker killed while it built an environment left the build halfway in
// its directory: a worker of the same id that starts removes it, and keeps
// complete environments and a build that a running worker holds.
TEST(WorkerDirsTest, AStartingWorkerRemovesBuildsLeftHalfway) {
    testing::TempRoot root;
    const fs::path envs = root.path() / "vorn-envs-w1";
    fs::create_directories(envs / ".build-env-reqs-aa-py3.12-1f" / "lib" / "site-packages");
    fs::create_directories(envs / "env-reqs-bb-py3.12" / "bin");
    auto building = host::BuildLock::make_dir(envs / ".build-env-reqs-cc-py3.12-2e");
    ASSERT_TRUE(building) << building.error().message();
    ::chmod(envs.c_str(), 0700);
    Worker w("w1", Capabilities{}, root.path());
    ASSERT_FALSE(w.directory_error());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(envs)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".build-env-reqs-cc-py3.12-2e", "env-reqs-bb-py3.12"}));
}

TEST(WorkerDirsTest, LinksForeignDirectoriesAndFilesAreRefused) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& name, const fs::path& elsewhere)> plant;
    };
    const std::vector<Case> cases = {
        {"link to a directory", [](const fs::path& n, const fs::path& e) { fs::create_directory_symlink(e, n); }},
        {"dangling link", [](const fs::path& n, const fs::path& e) { fs::create_directory_symlink(e / "none", n); }},
        {"foreign-owned directory",
         [](const fs::path& n, const fs::path&) {
             fs::create_directory(n);
             ASSERT_EQ(::chown(n.c_str(), 12345, 12345), 0);
         }},
        {"regular file", [](const fs::path& n, const fs::path&) { std::ofstream(n) << "x"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempRoot root;
        const fs::path elsewhere = root.path() / "elsewhere";
        fs::create_directory(elsewhere);
        const fs::path uploads = root.path() / "vorn-uploads-w1";
        const fs::path envs = root.path() / "vorn-envs-w1";
        c.plant(uploads, elsewhere);
        c.plant(envs, elsewhere);
        EXPECT_FALSE(host::ensure_private_dir(uploads));

        Worker w("w1", Capabilities{}, root.path());
        for (const fs::path& used : {w.local_store()->base_dir(), w.envs_dir()}) {
            EXPECT_NE(used, uploads);
            EXPECT_NE(used, envs);
            EXPECT_EQ(used.parent_path(), root.path());
            EXPECT_TRUE(is_real_dir(used));
            EXPECT_EQ(mode_of(used), 0700u);
        }
        // The worker still stores outputs, and nothing lands in the planted place.
        ASSERT_TRUE(w.local_store()->put(CacheKey::hash_data("v"), testing::vec({1})));
        EXPECT_TRUE(fs::is_empty(elsewhere));
        // But it does not serve: a fresh directory per start would leave what
        // earlier runs stored behind for good.
        ASSERT_TRUE(w.directory_error());
        EXPECT_TRUE(w.directory_error()->message().starts_with("cannot use the worker's directory: " +
                                                                 uploads.string() + " is "))
            << w.directory_error()->message();
        auto state = std::make_shared<ServerState>(std::move(w), root.path() / "work", std::nullopt);
        ServerOptions options;
        options.host = "127.0.0.1";
        options.port = 0;
        auto served = WorkerServer::start(state, options);
        ASSERT_FALSE(served);
        EXPECT_TRUE(served.error().message().starts_with("cannot use the worker's directory: "));
    }
}

TEST(WorkerDirsTest, IdsThatCouldLeaveTheRootNeverNameADirectory) {
    for (std::string id : {std::string("a/../../x"), std::string("/abs"), std::string("."), std::string(".."),
                           std::string("nul\0../x", 8)}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(host::worker_id_names_directory(id));
        testing::TempRoot root;
        Worker w(id, Capabilities{}, root.path());
        EXPECT_EQ(w.worker_id(), id);
        for (const fs::path& used : {w.local_store()->base_dir(), w.envs_dir()}) {
            EXPECT_EQ(used.parent_path(), root.path());
            EXPECT_TRUE(is_real_dir(used));
        }
        // Only the worker's two directories exist in the root.
        EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 2);
        ASSERT_TRUE(w.directory_error());
        EXPECT_EQ(w.directory_error()->message(), "worker id cannot name a directory");
    }
    for (std::string id : {"w1", "node-7", "...", "a.b", ""}) EXPECT_TRUE(host::worker_id_names_directory(id)) << id;
}

}  // namespace
}  // namespace vorn::server
