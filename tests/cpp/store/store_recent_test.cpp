// The values a local store keeps after writing them (RecentValues): each is
// served once, only while its file is still the one written, and the cache
// stays within its bounds of entries, bytes and age.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <limits>
#include <thread>

#include "store_test_support.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/store/file_io.hpp"
#include "vorn/store/local_data_store.hpp"
#include "vorn/store/recent_values.hpp"
#include "vorn/store/stored_value.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using store::Durability;
using store::FileStamp;
using store::RecentValues;
using testing_support::file_names;
using testing_support::slurp;
using testing_support::spit;
using testing_support::TempDir;

// A one-element tensor whose number tells the tests which of several values came back.
Value marker(double x) { return Value::tensor({x}, {1}); }

// Time moves when a test changes now, so expiry needs no sleeping. The function returned by fn()
// holds a pointer to this object, which must therefore stay in place and outlive the cache that
// uses it.
struct FakeClock {
    RecentValues::Clock::time_point now{};
    std::function<RecentValues::Clock::time_point()> fn() {
        return [this] { return now; };
    }
};

// Room in a memory account, counted as the worker's budget counts it.
struct Rooms {
    // The sum of the bytes of all Room objects alive at the moment. It returns to 0 when the last
    // of them is destroyed.
    std::size_t held = 0;
    // Whether someone else waits for that memory.
    bool wanted = false;

    class Room final : public store::KeptRoom {
    public:
        // Bytes are added here and taken off in the destructor, so the account follows the
        // object's lifetime. However a cache entry ends, destroying its room gives back exactly
        // what it took, and the Rooms object must outlive it.
        Room(Rooms& rooms, std::size_t bytes) : rooms_(rooms), bytes_(bytes) { rooms_.held += bytes_; }
        ~Room() override { rooms_.held -= bytes_; }
        bool wanted_elsewhere() const override { return rooms_.wanted; }

    private:
        Rooms& rooms_;
        std::size_t bytes_;
    };
    std::unique_ptr<store::KeptRoom> of(std::size_t bytes) { return std::make_unique<Room>(*this, bytes); }
};

class RecentValuesTest : public ::testing::Test {
protected:
    // Writes `text` at `name` as the store does; the stamp of that write.
    FileStamp write(const std::string& name, std::string_view text) {
        FileStamp stamp;
        // EXPECT and not ASSERT, because a failed ASSERT returns without a value, which a function
        // returning a stamp cannot do.
        EXPECT_TRUE(store::write_file_atomically(dir.path() / name, text, Durability::Unsynced, &stamp));
        return stamp;
    }
    std::string path(const std::string& name) const { return (dir.path() / name).string(); }

    TempDir dir;
    FakeClock clock;
    Rooms rooms;
    // At most 2 entries, 100 bytes of text and 60 seconds of age. Declared last so that it is
    // destroyed first, while the clock it reads and the account its rooms subtract from still
    // exist.
    RecentValues recent{RecentValues::Limits{2, 100, 60s}, clock.fn()};
};

TEST(FileStamps, AnUnsyncedWriteIsWholeAndStampedAsTheFileOnDisk) {
    TempDir dir;
    const auto path = dir.path() / "f";
    FileStamp stamp;
    ASSERT_TRUE(store::write_file_atomically(path, "text", Durability::Unsynced, &stamp));
    EXPECT_EQ(slurp(path), "text");
    // The stamp handed out by the write must equal one taken from the path afterwards. If they
    // differed, a kept value would never match its own file and would never be served.
    EXPECT_EQ(store::file_stamp(path), stamp);
    EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"f"});
    // Written again, even with the same bytes, it is another file.
    FileStamp again;
    ASSERT_TRUE(store::write_file_atomically(path, "text", Durability::Synced, &again));
    EXPECT_NE(again, stamp);
    EXPECT_EQ(store::file_stamp(dir.path() / "missing"), std::nullopt);
}

// Sets the file's modification time `age` into the past.
void age_file(const std::filesystem::path& path, std::chrono::seconds age) {
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The first entry is the access time, passed back as it was; the second is the modification
    // time, moved back by age with its nanoseconds set to zero.
    const struct timespec times[2] = {info.st_atim, {info.st_mtim.tv_sec - age.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileStamps, RenewingGivesAFileOfTheSizeAskedTheCurrentTimeAndKeepsItsContent) {
    TempDir dir;
    const auto path = dir.path() / "f";
    FileStamp first;
    ASSERT_TRUE(store::write_file_atomically(path, "text", Durability::Unsynced, &first));
    age_file(path, 2h);
    // The minute of slack allows for file times that lag a little behind the system clock. The
    // file was aged by two hours, so a time later than this can come only from the renewal.
    const auto before = std::chrono::system_clock::now() - 1min;
    // 4 is the length of "text". Renewal is given the expected size and refuses a file of another
    // size.
    auto renewed = store::renew_file_time(path, 4);
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed, store::file_stamp(path));
    // The same inode shows that the time was changed on the existing file, not by writing a new
    // one and renaming it.
    EXPECT_EQ(renewed->inode, first.inode);
    EXPECT_GT(renewed->modified_ns, before.time_since_epoch() / 1ns);
    EXPECT_EQ(slurp(path), "text");

    std::filesystem::create_directory(dir.path() / "dir");
    std::filesystem::create_symlink(path, dir.path() / "link");
    // Refusals come back as an empty optional. The link is refused although its target has the
    // size asked, so links are not followed, and the directory is refused whatever its size.
    struct Case {
        const char* what;
        std::filesystem::path path;
        std::uint64_t size;
    } cases[] = {
        {"another size", path, 5},
        {"missing", dir.path() / "missing", 4},
        {"a link to a file of that size", dir.path() / "link", 4},
        {"a directory", dir.path() / "dir", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(store::renew_file_time(c.path, c.size), std::nullopt);
    }
}

TEST_F(RecentValuesTest, ServesAKeptValueOnceWhileItsFileIsUnchanged) {
    // The write runs first, as an argument, and its stamp goes in with the value. The 2 is the
    // length of "12", which counts towards the byte bound.
    recent.keep(path("a"), write("a", "12"), 2, marker(1));
    EXPECT_EQ(recent.take(path("a")), marker(1));
    // take hands the value over and drops the entry, so a second take finds nothing even though
    // the file is unchanged.
    EXPECT_EQ(recent.take(path("a")), std::nullopt);
    EXPECT_EQ(recent.size(), 0U);
    EXPECT_EQ(recent.take(path("never-kept")), std::nullopt);
}

TEST_F(RecentValuesTest, AFileChangedSinceItWasKeptIsNotServed) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> change;
    };
    // The rename case writes the same two bytes, so content alone would not reveal it; the file's
    // stamp does. The rewrite in place makes the text three bytes long.
    const Case cases[] = {
        {"replaced by a rename", [](const auto& p) { ASSERT_TRUE(store::write_file_atomically(p, "12")); }},
        {"removed", [](const auto& p) { std::filesystem::remove(p); }},
        {"rewritten in place", [](const auto& p) { spit(p, "123"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recent.keep(path("a"), write("a", "12"), 2, marker(1));
        c.change(dir.path() / "a");
        EXPECT_EQ(recent.take(path("a")), std::nullopt);
        // The failed take has also dropped the stale entry, so it no longer uses up any of the
        // bounds.
        EXPECT_EQ(recent.size(), 0U);
    }
}

TEST_F(RecentValuesTest, KeepingAPathAgainReplacesItsEntry) {
    recent.keep(path("a"), write("a", "12"), 2, marker(1));
    recent.keep(path("a"), write("a", "12"), 2, marker(2));
    EXPECT_EQ(recent.size(), 1U);
    // 2 and not 4: the bytes of the replaced entry are taken off before or as the new ones are
    // counted.
    EXPECT_EQ(recent.text_bytes(), 2U);
    EXPECT_EQ(recent.take(path("a")), marker(2));
}

TEST_F(RecentValuesTest, BoundedInEntriesInBytesAndInAge) {
    // The cache counts the 40 it is told, not the one byte in the file. A third entry would make 3
    // entries and 120 bytes; dropping "a" brings that back to 2 and 80.
    for (const char* name : {"a", "b", "c"}) recent.keep(path(name), write(name, "x"), 40, marker(1));
    // Two entries at most: the oldest made room.
    EXPECT_EQ(recent.size(), 2U);
    EXPECT_EQ(recent.text_bytes(), 80U);
    EXPECT_EQ(recent.take(path("a")), std::nullopt);

    // 100 bytes at most: both others make room for 70.
    recent.keep(path("d"), write("d", "x"), 70, marker(4));
    EXPECT_EQ(recent.size(), 1U);
    // 80 + 70 is 150. Dropping "b" leaves 110, still above 100, so "c" goes too and 70 remain.
    EXPECT_EQ(recent.text_bytes(), 70U);
    // A value larger than the whole bound is not kept, and evicts nothing.
    recent.keep(path("e"), write("e", "x"), 101, marker(5));
    // The size check must come before any eviction: 101 bytes could not fit even in an empty
    // cache, so dropping "d" for it would gain nothing.
    EXPECT_EQ(recent.size(), 1U);
    EXPECT_EQ(recent.take(path("e")), std::nullopt);

    // Past its age, an entry is dropped unused.
    clock.now += 61s;
    EXPECT_EQ(recent.take(path("d")), std::nullopt);
    EXPECT_EQ(recent.size(), 0U);
    EXPECT_EQ(recent.text_bytes(), 0U);
}

TEST_F(RecentValuesTest, AKeptValueHoldsItsRoomUntilItGoesHoweverItGoes) {
    struct Case {
        const char* what;
        std::function<void()> go;
    };
    const Case cases[] = {
        {"taken", [&] { EXPECT_EQ(recent.take(path("a")), marker(1)); }},
        {"forgotten", [&] { recent.forget(path("a")); }},
        {"replaced", [&] { recent.keep(path("a"), write("a", "12"), 2, marker(2)); }},
        {"making room for another", [&] { recent.keep(path("b"), write("b", "x"), 100, marker(2)); }},
        {"let go of", [&] { EXPECT_EQ(recent.let_go(), 1U); }},
        {"too old", [&] {
             clock.now += 59s;
             // The age bound is reached at exactly 60 seconds: at 59 the entry stays and keeps its
             // room, and one second later expire drops it and returns 1.
             EXPECT_EQ(recent.expire(), 0U);
             EXPECT_EQ(rooms.held, 10U);
             clock.now += 1s;
             EXPECT_EQ(recent.expire(), 1U);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the case before left behind, such as the replacing value or "b", so each
        // case starts from an empty cache.
        recent.let_go();
        recent.keep(path("a"), write("a", "12"), 2, marker(1), rooms.of(10));
        EXPECT_EQ(rooms.held, 10U);
        c.go();
        // The values that replace "a" or push it out are kept without a room, so 0 means that the
        // room of "a" itself was given back. In the push-out case, 2 + 100 bytes exceed the bound
        // of 100.
        EXPECT_EQ(rooms.held, 0U);
    }
    // Not kept at all while its memory is wanted elsewhere.
    rooms.wanted = true;
    // The room is taken before keep is called, so a refusal must destroy it; otherwise 10 bytes
    // would stay counted for a value nobody holds.
    recent.keep(path("a"), write("a", "12"), 2, marker(1), rooms.of(10));
    EXPECT_EQ(recent.size(), 0U);
    EXPECT_EQ(rooms.held, 0U);
}

// The keeper's timer is set from what the watch is told: each value goes at
// its time, with no write or read after it.
TEST_F(RecentValuesTest, TellsItsWatchWhenEachValueBecomesTooOld) {
    std::vector<RecentValues::Clock::time_point> told;
    recent.set_watch([&](RecentValues::Clock::time_point t) { told.push_back(t); });
    const auto start = clock.now;
    EXPECT_EQ(recent.next_expiry(), std::nullopt);
    recent.keep(path("a"), write("a", "1"), 1, marker(1));
    clock.now += 10s;
    recent.keep(path("b"), write("b", "2"), 1, marker(2));
    // Each keep tells the watch the expiry of the value just kept, 60 seconds after its own time,
    // while next_expiry gives the earliest one still held.
    EXPECT_EQ(told, (std::vector{start + 60s, start + 70s}));
    EXPECT_EQ(recent.next_expiry(), start + 60s);

    clock.now = start + 60s;
    EXPECT_EQ(recent.expire(), 1U);
    EXPECT_EQ(recent.next_expiry(), start + 70s);
    // A shorter age holds from now: the watch is told of the oldest's time.
    recent.set_limits({2, 100, 20s});
    // "b" was kept at start + 10s, so an age of 20s ends at start + 30s. The clock already stands
    // at start + 60s, and the next expire drops it at once.
    EXPECT_EQ(told.back(), start + 30s);
    EXPECT_EQ(recent.expire(), 1U);
    EXPECT_EQ(recent.next_expiry(), std::nullopt);
    // Two keeps and one change of limits. Neither call of expire told the watch anything, so its
    // owner has to ask next_expiry after expiring.
    EXPECT_EQ(told.size(), 3U);
}

TEST(StoredValue, AsReadBackGivesWhatDecodingTheStoredTextGives) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Value cases[] = {
        Value::tensor({1.5, inf, -inf, nan, -0.0}, {5}),
        Value::json(wire::Json(wire::JsonArray{wire::Json(inf), wire::Json(1.0),
                                               wire::Json(wire::JsonObject{{"k", wire::Json(-inf)}})})),
        Value::json(wire::Json(nan)),
        Value::bytes({1, 2}),
        Value::empty(),
    };
    for (const Value& v : cases) {
        SCOPED_TRACE(value_to_json_text(v));
        // JSON has no number for infinity or NaN, so a value may change on its way through text.
        // as_read_back must give that changed value directly, so that a read from memory and a
        // read from the file agree.
        const Value direct = store::as_read_back(v);
        auto decoded = store::decode_stored_value(value_to_json_text(v));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(value_to_json_text(direct), value_to_json_text(*decoded));
        if (v.is_tensor()) {
            const auto& a = direct.as_tensor().values;
            const auto& b = decoded->as_tensor().values;
            ASSERT_EQ(a.size(), b.size());
            for (std::size_t i = 0; i < a.size(); ++i) {
                // NaN equals nothing, itself included, so its positions are compared first and the
                // other numbers separately.
                EXPECT_EQ(std::isnan(a[i]), std::isnan(b[i])) << i;
                if (!std::isnan(b[i])) {
                    // Bits are compared because -0.0 == 0.0 holds, and a lost sign would otherwise
                    // go unnoticed.
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(a[i]), std::bit_cast<std::uint64_t>(b[i]));
                }
            }
        } else {
            EXPECT_EQ(direct, *decoded);
        }
    }
}

class LocalStoreRecentTest : public ::testing::Test {
protected:
    TempDir dir;
    // Room for 4 entries and 1 MiB of text. The largest value below, 100000 times 0.125 at about 6
    // bytes each, makes some 600000 bytes and so still fits.
    LocalDataStore store{dir.path() / "values",
                         {Durability::Unsynced, RecentValues::Limits{4, std::size_t{1} << 20, 60s}}};
    const CacheKey key = CacheKey::hash_data("body");
    // The file holds marker(1); the value kept is told apart by being marker(2).
    const std::string text = value_to_json_text(marker(1));
};

TEST_F(LocalStoreRecentTest, AValueWrittenWithItsTextIsReadBackOnceFromMemory) {
    for (bool by_key : {false, true}) {
        SCOPED_TRACE(by_key);
        // The value passed deliberately differs from the text, which no real caller would want, so
        // that each read shows where it came from.
        auto ref = store.put_text(key, text, marker(2));
        ASSERT_TRUE(ref);
        EXPECT_EQ(slurp(store.path_for(key)), text);
        // Both kinds of reference lead to the same path, under which the value is kept, so either
        // one finds it.
        const DataRef read_as = by_key ? DataRef::cached(key) : *ref;
        EXPECT_EQ(store.get(read_as), marker(2));
        // The first get used up the kept value, so this one decodes the file and gives marker(1).
        EXPECT_EQ(store.get(read_as), marker(1));
    }
}

// The value kept is written as its stored text, unchanged; that text is the
// one the value read back from the file gives, whatever its floats.
TEST_F(LocalStoreRecentTest, AKeptValueIsWrittenAsItsFileWhichDecodingGivesAgain) {
    const double inf = std::numeric_limits<double>::infinity();
    const Value cases[] = {
        Value::tensor({0.5, -0.0, std::numeric_limits<double>::quiet_NaN(), inf, -inf, 1e-7, 1e-5, 1e15, 1e16, 5e-324,
                       1.7976931348623157e308, 3.0, -2.0, 0.1 + 0.2},
                      {2, 7}),
        Value::tensor(std::vector<double>(100000, 0.125), {100000}),
        Value::json(wire::Json(wire::JsonArray{wire::Json(std::uint64_t{3}), wire::Json(3.0), wire::Json(-inf)})),
        Value::bytes({0, 255}),
        Value::empty(),
    };
    for (const Value& v : cases) {
        SCOPED_TRACE(v.fmt());
        const std::string stored = value_to_json_text(v);
        ASSERT_TRUE(store.put_text(key, stored, v));
        auto kept = store.get(DataRef::cached(key));
        ASSERT_TRUE(kept);
        // A kept value carries its stored text, so writing it out again needs no formatting. The
        // value decoded from the file by the second get carries none.
        ASSERT_NE(kept->json_text(), nullptr);
        EXPECT_EQ(value_to_json_text(*kept), slurp(store.path_for(key)));
        auto decoded = store.get(DataRef::cached(key));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->json_text(), nullptr);
        EXPECT_EQ(value_to_json_text(*kept), value_to_json_text(*decoded));
    }
}

TEST_F(LocalStoreRecentTest, AKeptValueHoldsTheRoomItWasWrittenWithUntilReadBack) {
    Rooms rooms;
    ASSERT_TRUE(store.put_content_text(key, text, marker(2), nullptr, rooms.of(10)));
    EXPECT_EQ(rooms.held, 10U);
    EXPECT_EQ(store.get(DataRef::cached(key)), marker(2));
    // Reading the value back takes it out of the cache, and its room is given back with it.
    EXPECT_EQ(rooms.held, 0U);
}

TEST_F(LocalStoreRecentTest, AnotherWriteOrARemovalDropsTheKeptValue) {
    ASSERT_TRUE(store.put_text(key, text, marker(2)));
    // A write without a value must still drop the entry of the earlier write. The text is the
    // same, but the kept marker(2) belonged to the file that this write replaced.
    ASSERT_TRUE(store.put_text(key, text));
    EXPECT_EQ(store.recent()->size(), 0U);
    EXPECT_EQ(store.get(DataRef::cached(key)), marker(1));

    ASSERT_TRUE(store.put_text(key, text, marker(2)));
    ASSERT_TRUE(store.put(key, marker(3)));
    EXPECT_EQ(store.get(DataRef::cached(key)), marker(3));

    ASSERT_TRUE(store.put_text(key, text, marker(2)));
    EXPECT_TRUE(store.remove(DataRef::cached(key)));
    EXPECT_EQ(store.recent()->size(), 0U);
    EXPECT_FALSE(store.get(DataRef::cached(key)));
}

// A key that names its content finds that very text in a file already under
// it: the file is given the current time (its expiry starts again), not
// written again, and the value kept is served from that file as it now is.
TEST_F(LocalStoreRecentTest, ContentKeyedTextAlreadyStoredIsRenewedNotRewritten) {
    ASSERT_TRUE(store.put_content_text(key, text, marker(2)));
    const auto path = store.path_for(key);
    const auto written = store::file_stamp(path);
    ASSERT_TRUE(written);
    // This read uses up the kept value, so the one found after the next write can only have been
    // kept by that write.
    EXPECT_EQ(store.get(DataRef::cached(key)), marker(2));

    age_file(path, 2h);
    const auto before = std::chrono::system_clock::now() - 1min;
    ASSERT_TRUE(store.put_content_text(key, text, marker(2)));
    const auto renewed = store::file_stamp(path);
    ASSERT_TRUE(renewed);
    // An unchanged inode shows that the second write kept the file and renewed its time; a rewrite
    // would have put a new file in its place.
    EXPECT_EQ(renewed->inode, written->inode);
    EXPECT_GT(renewed->modified_ns, before.time_since_epoch() / 1ns);
    // The entry must hold the stamp taken after the renewal. With the earlier one, the new
    // modification time would look like a change and the value would not be served.
    EXPECT_EQ(store.get(DataRef::cached(key)), marker(2));
    EXPECT_EQ(store.get(DataRef::cached(key)), marker(1));

    // Without a value to keep, too; and nothing is kept then.
    age_file(path, 2h);
    ASSERT_TRUE(store.put_content_text(key, text));
    EXPECT_EQ(store::file_stamp(path)->inode, written->inode);
    EXPECT_GT(store::file_stamp(path)->modified_ns, before.time_since_epoch() / 1ns);
    EXPECT_EQ(store.recent()->size(), 0U);

    // A file under the key that is not the text (cut short) is written anew.
    spit(path, text.substr(0, text.size() - 1));
    // The file is one byte short of the text, so renewal by size refuses it and the whole text is
    // written in its place.
    ASSERT_TRUE(store.put_content_text(key, text));
    EXPECT_EQ(slurp(path), text);
    EXPECT_EQ(file_names(dir.path() / "values"), std::vector<std::string>{key.to_hex()});
}

TEST_F(LocalStoreRecentTest, ConcurrentWritesAndReadsOfOneKeyAlwaysGiveItsValue) {
    const Value v = Value::tensor(std::vector<double>(5000, 0.25), {5000});
    const std::string v_text = value_to_json_text(v);
    ASSERT_TRUE(store.put_text(key, v_text, v));
    std::atomic<bool> stop{false};
    // Both threads run this one lambda. It captures by reference, but the text and the value are
    // only read, so the store is the one thing they contend for.
    auto writer = [&] {
        for (int i = 0; i < 50; ++i) (void)store.put_text(key, v_text, v);
    };
    std::thread wa(writer), wb(writer);
    std::thread reader([&] {
        while (!stop) EXPECT_EQ(store.get(DataRef::cached(key)), v);
    });
    wa.join();
    wb.join();
    stop = true;
    reader.join();
    // One path has at most one entry. It may also be 0, when the reader took the value after the
    // last write.
    EXPECT_LE(store.recent()->size(), 1U);
}

TEST_F(LocalStoreRecentTest, AStoreNotAskedToKeepValuesReadsItsFiles) {
    // Built without options, the store has no cache: recent() is null, and a value passed along
    // with the text is not kept, so the first get already decodes the file.
    LocalDataStore plain(dir.path() / "plain");
    EXPECT_EQ(plain.recent(), nullptr);
    ASSERT_TRUE(plain.put_text(key, text, marker(2)));
    EXPECT_EQ(plain.get(DataRef::cached(key)), marker(1));
}

}  // namespace
}  // namespace vorn
