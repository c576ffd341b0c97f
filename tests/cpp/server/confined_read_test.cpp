/*
 * Checks that a value is read only from files inside a store's own directory, at three levels. The
 * path comparison is tested on plain strings, with no files needed. The fixture then puts one
 * value in a temporary store and a readable file beside it, and passes references through the full
 * read. The last test skips that step and hands paths straight to the low-level read, as if the
 * file system had changed after the path was checked.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "server_fixture.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/server/confined_read.hpp"
#include "vorn/store/local_data_store.hpp"

namespace vorn::server {
namespace {

namespace fs = std::filesystem;

// A bare string prefix test would accept "/tmp/store2/abc" for "/tmp/store"; by components,
// "store2" differs from "store", so it is outside. A trailing slash on the directory adds no
// component.
TEST(Confinement, ComparesWholePathComponents) {
    struct Case {
        const char* dir;
        const char* path;
        bool within;
    };
    const Case cases[] = {
        {"/tmp/store", "/tmp/store/abc", true},
        {"/tmp/store", "/tmp/store", true},
        {"/tmp/store/", "/tmp/store/abc", true},
        {"/tmp/store", "/tmp/store2/abc", false},
        {"/tmp/store", "/tmp/storeabc", false},
        {"/tmp/store", "/tmp/sto", false},
        {"/tmp/store", "/etc/passwd", false},
        {"/", "/etc/passwd", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_within(c.dir, c.path), c.within) << c.dir << " " << c.path;
}

class ConfinedStore : public ::testing::Test {
protected:
    void SetUp() override {
        store_dir = root.path() / "vorn-uploads-w";
        store = std::make_unique<LocalDataStore>(store_dir);
        auto ref = store->put(key, Value::json(wire::Json(std::uint64_t{7})));
        ASSERT_TRUE(ref);
        stored = *ref;
        // Holds valid value JSON, so a refusal cannot be put down to contents that fail to parse.
        outside_file = root.path() / "secret.json";
        std::ofstream(outside_file) << value_to_json_text(Value::json(wire::Json("secret")));
    }

    Result<Value> read(const DataRef& ref) { return read_confined_value(store_dir, ref); }

    // Declared before the store, so it is destroyed after it.
    test::TempDir root;
    fs::path store_dir;
    std::unique_ptr<LocalDataStore> store;
    CacheKey key = CacheKey::hash_data("body");
    DataRef stored;
    fs::path outside_file;
};

TEST_F(ConfinedStore, ServesReferencesToTheStoresOwnFiles) {
    EXPECT_TRUE(read(stored));
    EXPECT_TRUE(read(DataRef::cached(key)));
    // The same file reached through "." and ".." components that stay inside.
    EXPECT_TRUE(read(DataRef::local((store_dir / "." / ".." / "vorn-uploads-w" / key.to_hex()).string())));
    // A link inside the store to a file inside the store resolves inside.
    fs::create_symlink(store_dir / key.to_hex(), store_dir / "alias");
    EXPECT_TRUE(read(DataRef::local((store_dir / "alias").string())));
}

TEST_F(ConfinedStore, RefusesEverythingOutsideTheStore) {
    // The name extends the store's own by one character, and the copy inside carries the stored
    // key's file name, so only a comparison of whole components tells the two apart.
    const fs::path sibling = root.path() / "vorn-uploads-w2";
    fs::create_directories(sibling);
    fs::copy_file(outside_file, sibling / key.to_hex());
    fs::create_symlink(outside_file, store_dir / "escape");
    fs::create_directories(store_dir / "sub");
    // Makes "sub/up/secret.json" lie under the store by its text, yet resolve to the file outside.
    fs::create_directory_symlink(root.path(), store_dir / "sub" / "up");

    // The explicit length 12 keeps the NUL after the 11 characters of "/etc/passwd" in the string.
    // The store directory itself counts as within, but is no file to read.
    const DataRef refused[] = {
        DataRef::local(outside_file.string()),
        DataRef::local((store_dir / ".." / "secret.json").string()),
        DataRef::local((sibling / key.to_hex()).string()),
        DataRef::local((store_dir / "escape").string()),
        DataRef::local((store_dir / "sub" / "up" / "secret.json").string()),
        DataRef::local("/etc/passwd"),
        DataRef::local(store_dir.string()),
        DataRef::local((store_dir / "missing").string()),
        DataRef::local(std::string("/etc/passwd\0", 12)),
        DataRef::cached(CacheKey::hash_data("never stored")),
        DataRef::s3("bucket", key.to_hex()),
        DataRef(DataRef::Stream{"ws://elsewhere/stream", StreamFormat::JsonLines}),
        DataRef(DataRef::Zarr{"bucket", "array", std::nullopt}),
        DataRef::inline_value(Value::json(wire::Json("inline"))),
    };
    for (const auto& ref : refused) EXPECT_FALSE(read(ref)) << ref.debug();
}

TEST_F(ConfinedStore, ReadsTheCheckedPathWithoutFollowingALinkSwappedIn) {
    // Resolved first, so that a link in the temporary directory's own path cannot cause the
    // refusals below.
    const auto dir = fs::canonical(store_dir);
    const auto checked = dir / "late";
    // The check saw a regular file; by the read a link to a file outside stands there.
    fs::create_symlink(outside_file, checked);
    EXPECT_FALSE(read_file_below(dir, checked));
    // Likewise a directory on the way swapped for a link.
    fs::create_directory_symlink(root.path(), dir / "subdir");
    EXPECT_FALSE(read_file_below(dir, dir / "subdir" / "secret.json"));
    // A FIFO is no regular file and does not hang the read.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // With no writer, a plain blocking open of the FIFO for reading would wait forever.
    EXPECT_FALSE(read_file_below(dir, dir / "fifo"));
    // A path outside is refused even if handed over directly.
    EXPECT_FALSE(read_file_below(dir, fs::canonical(outside_file)));
    // Shows that the refusals above are not blanket: a regular file in the same directory is
    // returned, as its raw text.
    auto ok = read_file_below(dir, dir / key.to_hex());
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, value_to_json_text(Value::json(wire::Json(std::uint64_t{7}))));
}

}  // namespace
}  // namespace vorn::server
