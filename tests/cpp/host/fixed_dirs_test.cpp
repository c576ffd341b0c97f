// The worker's own directories and the files a peer names beneath them: a
// fixed directory is private, and refused when it is a link or someone
// else's; a peer's path never reaches outside the job directory.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "fake_tools.hpp"
#include "vorn/host/confined_files.hpp"
#include "vorn/host/private_dir.hpp"

namespace vorn::host {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(PrivateDir, CreatesWithParentsAsMode0700AndTightensOurOwn) {
    TempDir tmp;
    const fs::path dir = tmp.path / "a" / "vorn-work";
    ASSERT_TRUE(ensure_private_dir(dir));
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(mode_of(dir), 0700U);
    ::chmod(dir.c_str(), 0777);
    ASSERT_TRUE(ensure_private_dir(dir));
    EXPECT_EQ(mode_of(dir), 0700U);
}

TEST(PrivateDir, RefusesLinksFilesAndForeignOwners) {
    TempDir tmp;
    const fs::path target = tmp.path / "target";
    fs::create_directory(target);
    ::chmod(target.c_str(), 0755);
    fs::create_directory_symlink(target, tmp.path / "link");
    test::write_text(tmp.path / "file", "x");

    auto link = ensure_private_dir(tmp.path / "link");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(), (tmp.path / "link").string() + " is a symbolic link");
    EXPECT_EQ(mode_of(target), 0755U) << "the link's target must be left alone";

    auto file = ensure_private_dir(tmp.path / "file");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), (tmp.path / "file").string() + " is not a directory");

    const fs::path foreign = tmp.path / "foreign";
    fs::create_directory(foreign);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    } else {
        GTEST_SKIP() << "a directory of another user needs root to make";
    }
    auto other = ensure_private_dir(foreign);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), foreign.string() + " is owned by another user");
}

// The options the store directories of a graph use: every new component
// private, an existing mode kept unless asked, a directory that cannot be
// made left for later writes to report, and a link refused however named.
TEST(PrivateDir, StoreOptionsMakeEveryComponentPrivateAndStillRefuseLinks) {
    TempDir tmp;
    const PrivateDirOptions store{.private_parents = true, .tighten_existing = false, .creation_may_fail = true};
    const fs::path deep = tmp.path / "p" / "q" / "store";
    ASSERT_TRUE(make_private_dir(deep, store));
    EXPECT_EQ(mode_of(tmp.path / "p"), 0700U);
    EXPECT_EQ(mode_of(tmp.path / "p" / "q"), 0700U);
    EXPECT_EQ(mode_of(deep), 0700U);
    ::chmod(deep.c_str(), 0750);
    ASSERT_TRUE(make_private_dir(deep, store));
    EXPECT_EQ(mode_of(deep), 0750U) << "an existing mode is kept unless asked";

    test::write_text(tmp.path / "file", "x");
    EXPECT_TRUE(make_private_dir(tmp.path / "file" / "below", store)) << "cannot be made: left to later writes";
    EXPECT_TRUE(make_private_dir(std::string("a\0b", 3), store));
    EXPECT_FALSE(make_private_dir(tmp.path / "file" / "below"));

    fs::create_directory_symlink(deep, tmp.path / "link");
    for (const std::string& name : {(tmp.path / "link").string(), (tmp.path / "link").string() + "/"}) {
        auto link = make_private_dir(name, store);
        ASSERT_FALSE(link) << name;
        EXPECT_TRUE(link.error().refused);
        EXPECT_EQ(link.error().why, "is a symbolic link");
    }
}

TEST(ConfinedFiles, RefusesPathsThatLeaveOrNameNothing) {
    struct Case {
        std::string path;
        const char* error;
    };
    const Case cases[] = {
        {"", "empty file path"},
        {"/etc/passwd", "absolute file path"},
        {"../escape.py", "file path leaves the job directory"},
        {"pkg/../../escape.py", "file path leaves the job directory"},
        {"pkg/..", "file path leaves the job directory"},
        {std::string("a\0b.py", 6), "file name contained an unexpected NUL byte"},
        {"pkg/", "file path names no file"},
        {"./.", "file path names no file"},
        // Ends in a directory: a file cannot be made under that name.
        {"pkg/.", "file path names no file"},
    };
    TempDir tmp;
    for (const Case& c : cases) {
        auto checked = check_relative_path(c.path);
        ASSERT_FALSE(checked) << c.path;
        EXPECT_EQ(checked.error().message(), c.error) << c.path;
        EXPECT_FALSE(write_confined_file(tmp.path, c.path, "x")) << c.path;
    }
    EXPECT_TRUE(fs::is_empty(tmp.path));
    for (const char* ok : {"main.py", "pkg/mod.py", "./a//b/./c.py", "..x/y..", "dir with blank/é.py"}) {
        EXPECT_TRUE(check_relative_path(ok)) << ok;
    }
}

TEST(ConfinedFiles, WritesNestedFilesAndReplacesWhole) {
    TempDir tmp;
    ASSERT_TRUE(write_confined_file(tmp.path, "pkg/sub/mod.py", "long content here"));
    ASSERT_TRUE(write_confined_file(tmp.path, "pkg/sub/mod.py", "short"));
    ASSERT_TRUE(write_confined_file(tmp.path, "./a//b.py", ""));
    EXPECT_EQ(test::read_text(tmp.path / "pkg" / "sub" / "mod.py"), "short");
    EXPECT_TRUE(fs::is_regular_file(tmp.path / "a" / "b.py"));
}

// A file the disk takes only part of is not left cut short for the job to
// run. A file-size limit stands in for the full disk: the write stops partway
// (EFBIG, as ENOSPC would) without needing a small file system.
TEST(ConfinedFiles, AFileCutShortIsNotLeft) {
    TempDir tmp;
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto written = write_confined_file(tmp.path, "pkg/big.py", std::string(10'000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "File too large (os error 27)");
    EXPECT_FALSE(fs::exists(tmp.path / "pkg" / "big.py"));
    ASSERT_TRUE(write_confined_file(tmp.path, "pkg/big.py", std::string(10'000, 'x')));
    EXPECT_EQ(fs::file_size(tmp.path / "pkg" / "big.py"), 10'000U);
}

TEST(ConfinedFiles, NeverFollowsALink) {
    TempDir tmp;
    const fs::path job = tmp.path / "job";
    const fs::path outside = tmp.path / "outside";
    fs::create_directories(job);
    fs::create_directories(outside);
    test::write_text(outside / "victim.py", "original");
    fs::create_symlink(outside / "victim.py", job / "file_link.py");
    fs::create_directory_symlink(outside, job / "dir_link");

    auto through_file = write_confined_file(job, "file_link.py", "overwritten");
    ASSERT_FALSE(through_file);
    EXPECT_EQ(through_file.error().message(), "Too many levels of symbolic links (os error 40)");
    auto through_dir = write_confined_file(job, "dir_link/new.py", "planted");
    ASSERT_FALSE(through_dir);
    EXPECT_EQ(test::read_text(outside / "victim.py"), "original");
    EXPECT_FALSE(fs::exists(outside / "new.py"));
}

}  // namespace
}  // namespace vorn::host
