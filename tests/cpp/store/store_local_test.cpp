// LocalDataStore: one file per value, named by the hex key, holding the
// value's compact JSON text; writes are whole or absent.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "store_test_support.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/store/file_io.hpp"
#include "vorn/store/local_data_store.hpp"

namespace vorn {
namespace {

using testing_support::file_names;
using testing_support::slurp;
using testing_support::spit;
using testing_support::TempDir;

const CacheKey kKey = CacheKey::hash_data("some input");

// Six values fill the shape {2, 3} row by row, so row 0 is 1.5, -2.0, 3.25 and row 1 is 4.0, 0.0,
// 1e-7. The row and metadata checks below depend on this layout.
Value sample_tensor() { return Value::tensor({1.5, -2.0, 3.25, 4.0, 0.0, 1e-7}, {2, 3}); }

class LocalStoreTest : public ::testing::Test {
protected:
    TempDir dir;
    // Members are initialised in declaration order, so dir must stay above store, whose path is
    // built from it. Destruction runs the other way round, and the store goes before its directory
    // does.
    LocalDataStore store{dir.path() / "values"};
};

TEST_F(LocalStoreTest, PutWritesTheCompactJsonFormUnderTheHexKeyName) {
    auto ref = store.put(kKey, sample_tensor());
    ASSERT_TRUE(ref) << ref.error().message();
    const auto path = dir.path() / "values" / kKey.to_hex();
    EXPECT_EQ(*ref, DataRef::local(path.string()));
    EXPECT_EQ(slurp(path), value_to_json_text(sample_tensor()));
    // The literal pins the exact bytes: whole floats keep their ".0" and 1e-7 keeps its exponent.
    // The comparison above would still pass if the serializer's format changed, because both sides
    // would change together.
    EXPECT_EQ(slurp(path), R"({"type":"Tensor","data":{"values":[1.5,-2.0,3.25,4.0,0.0,1e-7],"shape":[2,3]}})");
    // Only the value file: the temporary file was renamed, not left behind.
    EXPECT_EQ(file_names(dir.path() / "values"), std::vector<std::string>{kKey.to_hex()});
}

TEST_F(LocalStoreTest, GetReadsBackThroughLocalAndCachedReferences) {
    auto ref = store.put(kKey, sample_tensor());
    ASSERT_TRUE(ref);
    for (const DataRef& r : {*ref, DataRef::cached(kKey)}) {
        auto v = store.get(r);
        ASSERT_TRUE(v) << v.error().message();
        EXPECT_EQ(*v, sample_tensor());
        // Compared with true instead of being tested as a condition, because a result counts as
        // true whenever the call succeeded, even when the answer it holds is false.
        EXPECT_EQ(store.exists(r), true);
    }
    auto meta = store.meta(*ref);
    ASSERT_TRUE(meta);
    // The first dimension becomes the row count and the rest the shape of one row: {2, 3} gives 2
    // rows of shape {3}.
    EXPECT_EQ(*meta, (StoreMeta{"tensor", 2, {3}}));
    // One row from index 1. With three values to a row, that is elements 3 to 5 of the six.
    auto rows = store.get_rows(DataRef::cached(kKey), 1, 1);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->as_tensor().values, (std::vector<double>{4.0, 0.0, 1e-7}));
}

TEST_F(LocalStoreTest, SecondPutUnderTheSameKeyReplacesTheValue) {
    auto first = store.put(kKey, sample_tensor());
    auto second = store.put(kKey, Value::bytes(Bytes{1, 2, 3}));
    ASSERT_TRUE(first && second);
    // The reference depends on the directory and the key, not on the value, so a holder of the
    // first reference now reads the second value.
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(slurp(dir.path() / "values" / kKey.to_hex()), R"({"type":"Bytes","data":[1,2,3]})");
    EXPECT_EQ(file_names(dir.path() / "values").size(), 1u);
}

TEST_F(LocalStoreTest, ConcurrentPutsOfOneKeyNeverLeaveAMixedFile) {
    // Two writers of different values under one key, and a reader: every read
    // sees one whole value, never a mixture or a torn tail.
    const Value a = Value::tensor(std::vector<double>(20000, 1.0), {20000});
    // The two texts differ in length and in digits. A short text written over the long one would
    // leave a tail of 2.0, and interleaved writes would mix 1.0 with 2.0, so neither result could
    // equal a whole text.
    const Value b = Value::tensor(std::vector<double>(30000, 2.0), {30000});
    // This put runs before any thread starts, so the reader has a whole value to find from its
    // first pass.
    ASSERT_TRUE(store.put(kKey, a));
    std::atomic<bool> stop{false};
    std::thread wa([&] {
        for (int i = 0; i < 40; ++i) (void)store.put(kKey, a);
    });
    std::thread wb([&] {
        for (int i = 0; i < 40; ++i) (void)store.put(kKey, b);
    });
    // A plain int is enough: the reader thread alone changes it, and the main thread looks at it
    // after the join.
    int reads = 0;
    std::thread reader([&] {
        while (!stop) {
            const std::string text = slurp(dir.path() / "values" / kKey.to_hex());
            EXPECT_TRUE(text == value_to_json_text(a) || text == value_to_json_text(b)) << text.size();
            ++reads;
        }
    });
    wa.join();
    wb.join();
    // Set after both writers are joined, so the reader keeps reading for as long as either of them
    // writes.
    stop = true;
    reader.join();
    EXPECT_GT(reads, 0);
    // After 81 puts (1 + 40 + 40) the value file is alone: no writer left a temporary name behind.
    EXPECT_EQ(file_names(dir.path() / "values").size(), 1u);
}

TEST_F(LocalStoreTest, ReadsAFileOutsideItsDirectory) {
    const auto outside = dir.path() / "elsewhere.json";
    spit(outside, R"({"type":"Json","data":{"a":[1,2]}})");
    // A local reference is opened by the path it carries. The file need not lie in the store's
    // directory or be named by a hex key.
    auto v = store.get(DataRef::local(outside.string()));
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_TRUE(v->is_json());
}

TEST_F(LocalStoreTest, FailuresCarryTheFileSystemOrReaderText) {
    const auto missing = dir.path() / "missing";
    auto m = store.get(DataRef::local(missing.string()));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), VornError::Kind::DataStore);
    EXPECT_EQ(m.error().message(), "data store error: No such file or directory (os error 2)");
    // The row operations pass the store's own error on unchanged.
    for (const VornError& e : {store.meta(DataRef::local(missing.string())).error(),
                               store.get_rows(DataRef::local(missing.string()), 0, 1).error()}) {
        EXPECT_EQ(e.kind(), VornError::Kind::DataStore);
        EXPECT_EQ(e.message(), m.error().message());
    }

    auto d = store.get(DataRef::local(dir.path().string()));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "data store error: Is a directory (os error 21)");
    // exists asks whether something is at the path, not whether it can be read as a value, so it
    // says true here although get has just failed.
    EXPECT_EQ(store.exists(DataRef::local(dir.path().string())), true);

    // A file that is not one JSON document of a value: the reader's text, unprefixed.
    spit(dir.path() / "values" / kKey.to_hex(), R"({"type":"Empty"} x)");
    auto bad = store.get(DataRef::cached(kKey));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), VornError::Kind::DataStore);
    // text() is the bare message, while message() puts "data store error: " in front. The document
    // {"type":"Empty"} is complete by itself; the " x" after it is what makes the reader fail.
    EXPECT_EQ(bad.error().text(), value_from_json_text(R"({"type":"Empty"} x)").error().message());
    EXPECT_NE(bad.error().text().find("trailing characters"), std::string::npos) << bad.error().text();
}

TEST_F(LocalStoreTest, APathHoldingANulByteNamesNoFile) {
    // Cut at the NUL, the path would name the file "a" (or the directory).
    spit(dir.path() / "a", value_to_json_text(Value::empty()));
    // The length must be given, since a string built from the bare literal would end at its first
    // byte. The six bytes are the NUL, the slash and "junk".
    const std::string nul_in_path = (dir.path() / "a").string() + std::string("\0/junk", 6);
    for (const std::string& path : {nul_in_path, dir.path().string() + std::string("\0", 1)}) {
        const DataRef r = DataRef::local(path);
        auto v = store.get(r);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().message(), "data store error: file name contained an unexpected NUL byte");
        // Such a path is treated as an absent file by exists and remove, while get reports the
        // reason.
        EXPECT_EQ(store.exists(r), false);
        EXPECT_TRUE(store.remove(r));
    }
    // The file "a" is still whole, which shows that remove did not act on the part of the path
    // before the NUL.
    EXPECT_EQ(slurp(dir.path() / "a"), value_to_json_text(Value::empty()));

    // The constructor reports nothing and creates no directory "b". The error comes out at the
    // first put.
    LocalDataStore cut(dir.path() / std::string("b\0c", 3));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "b"));
    auto put = cut.put(kKey, Value::empty());
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message(), "data store error: file name contained an unexpected NUL byte");
}

TEST_F(LocalStoreTest, ReferencesOfOtherStoresAreNotLocal) {
    const std::vector<DataRef> foreign = {
        DataRef::s3("b", "k"),
        DataRef::Stream{"e", StreamFormat::Csv},
        DataRef::Zarr{"b", "a", std::nullopt},
    };
    // Just get fails for a foreign reference. exists answers false and remove succeeds with
    // nothing to do, as both do for a missing local file.
    for (const auto& r : foreign) {
        auto v = store.get(r);
        ASSERT_FALSE(v) << r.debug();
        EXPECT_EQ(v.error().message(), "data store error: Cannot get non-local DataRef from LocalDataStore");
        EXPECT_EQ(store.exists(r), false);
        EXPECT_TRUE(store.remove(r));
    }
}

TEST_F(LocalStoreTest, InlineReferencesNeverTouchTheDirectory) {
    const DataRef r = DataRef::inline_value(sample_tensor());
    // An inline reference carries its value, so get needs no file, and remove succeeds without
    // deleting anything.
    EXPECT_EQ(store.get(r), sample_tensor());
    EXPECT_EQ(store.exists(r), true);
    EXPECT_TRUE(store.remove(r));
    EXPECT_TRUE(file_names(dir.path() / "values").empty());
}

TEST_F(LocalStoreTest, RemoveDeletesTheFileAndToleratesAbsence) {
    ASSERT_TRUE(store.put(kKey, sample_tensor()));
    EXPECT_TRUE(store.remove(DataRef::cached(kKey)));
    EXPECT_EQ(store.exists(DataRef::cached(kKey)), false);
    EXPECT_FALSE(store.get(DataRef::cached(kKey)));
    // Removing twice is allowed: the second call finds no file and still succeeds.
    EXPECT_TRUE(store.remove(DataRef::cached(kKey)));
    EXPECT_TRUE(store.remove(DataRef::local((dir.path() / "nothing").string())));
    // A directory is not deleted by remove.
    EXPECT_TRUE(store.remove(DataRef::local(dir.path().string())));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
}

TEST(LocalStore, ConfigNamesTheDirectory) {
    TempDir dir;
    LocalDataStore store(dir.path() / "a" / "b");
    // Neither "a" nor "a/b" existed, so the constructor creates every missing level.
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "b"));
    EXPECT_EQ(store.config(), StorageConfig{StorageConfig::Local{(dir.path() / "a" / "b").string()}});
}

TEST(LocalStore, PathsThatAreNotUtf8AreWrittenWithReplacementCharacters) {
    // One U+FFFD for each longest start of a sequence that cannot complete,
    // as Rust's and Python's lossy decoders give.
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string raw, text;
    };
    // Some cases traced: E2 82 before "b" is one unfinished start, so one mark; C0 can start no
    // sequence, so C0 AF gives two; ED A0 80 would be a surrogate, and ED cannot be followed by
    // A0, so three. The literal is split before "b" because \x82b would be read as one longer hex
    // escape.
    const std::vector<Case> cases = {
        {"ok\xC3\xA9/\xF0\x9F\x98\x80", "ok\xC3\xA9/\xF0\x9F\x98\x80"},
        {"a\xE2\x82" "b", "a" + r + "b"},
        {"\xF0\x9F\x98", r},
        {"\xFF\xFE", r + r},
        {"\xC0\xAF", r + r},
        {"\xE0\x80\xAF", r + r + r},
        {"\xED\xA0\x80", r + r + r},
        {"\xF4\x90\x80\x80", r + r + r + r},
    };
    for (const auto& c : cases) EXPECT_EQ(store::path_text_lossy(c.raw), c.text) << c.text;

    TempDir dir;
    const auto base = dir.path() / "v\xE2\x82";
    LocalDataStore local(base);
    const std::string base_text = dir.path().string() + "/v" + r;
    EXPECT_EQ(local.config(), StorageConfig{StorageConfig::Local{base_text}});
    auto ref = local.put(kKey, Value::empty());
    ASSERT_TRUE(ref) << ref.error().message();
    EXPECT_EQ(*ref, DataRef::local(base_text + "/" + kKey.to_hex()));
    // Read through the raw bytes of base: the directory on disk keeps them, while the
    // configuration and the returned reference carry the replaced text.
    EXPECT_EQ(slurp(base / kKey.to_hex()), R"({"type":"Empty"})");
}

TEST(LocalStore, UncreatableDirectoryFailsOnPutNotOnConstruction) {
    TempDir dir;
    // A regular file stands where a parent directory is needed, so "sub" cannot be created. The
    // constructor stays silent and put reports the system's error.
    spit(dir.path() / "file", "x");
    LocalDataStore store(dir.path() / "file" / "sub");
    auto r = store.put(kKey, Value::empty());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "data store error: Not a directory (os error 20)");
}

}  // namespace
}  // namespace vorn
