// The worker's store never fills its disk: a write leaves a tenth of the file
// system free, making room by removing the least recently stored values that
// nothing holds (no plan or stream that names them, no upload waiting for
// its plan, no output its client has not fetched yet), and is refused with
// the space named when that is not enough, leaving nothing behind: told to
// retry when held values alone take the room. Most cases bound the store by
// a simulated file system of a megabyte; the last ones mount a real small
// one where the test may.
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/hang_deadline.hpp"
#include "raw_ws_peer.hpp"
#include "server_fixture.hpp"
#include "server_test_support.hpp"
#include "test_peer.hpp"
#include "vorn/client/http_transfers.hpp"
#include "vorn/core/store/data_ref_wire.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/protocol/stream_message.hpp"
#include "vorn/protocol/worker_to_coordinator.hpp"
#include "vorn/store/file_io.hpp"

namespace vorn::server {
inline void PrintTo(const UploadTable::HoldCount& c, std::ostream* os) {
    *os << "{holders " << c.holders << ", waiting " << c.waiting << "}";
}
}  // namespace vorn::server

namespace vorn::server::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file system of a megabyte keeps 100,000 bytes free: 900,000 of room.
constexpr std::uint64_t kDisk = 1'000'000;

// A value whose stored text is exactly `bytes` long, told apart by `fill`.
Value value_of_length(std::uint64_t bytes, char fill) {
    const std::uint64_t overhead = value_to_json_text(Value::json(wire::Json(std::string()))).size();
    return Value::json(wire::Json(std::string(bytes - overhead, fill)));
}

// A value stored as an upload is.
struct Put {
    CacheKey key;
    std::string text;
    StoreResult<DataRef> result;
};

Put put(UploadTable& table, const LocalDataStore& store, std::uint64_t bytes, char fill) {
    Value v = value_of_length(bytes, fill);
    std::string text = value_to_json_text(v);
    const CacheKey key = CacheKey::hash_data(text);
    auto result = table.store(store, key, text, std::move(v));
    return {key, std::move(text), std::move(result)};
}

// What the directory holds, by name.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

std::string expected_refusal(std::uint64_t needs, std::uint64_t free, std::uint64_t disk = kDisk) {
    return "no room on the worker's disk: storing it needs " + std::to_string(needs) + " bytes, " +
           std::to_string(free) + " are free, and the worker's store leaves " + std::to_string(disk / 10) +
           " free (a tenth of its file system of " + std::to_string(disk) + " bytes)";
}

using HoldCount = UploadTable::HoldCount;

// The table's clock, moved by hand.
struct TestClock {
    std::shared_ptr<UploadTable::Clock::time_point> now =
        std::make_shared<UploadTable::Clock::time_point>(UploadTable::Clock::now());
    void set_on(UploadTable& table) const {
        table.set_clock([now = now] { return *now; });
    }
    void advance(std::chrono::seconds by) const { *now += by; }
};

class StoreBound : public ::testing::Test {
protected:
    StoreBound() {
        table.set_disk_probe(store::simulated_disk(kDisk));
        clock.set_on(table);
    }
    bool stored(const Put& p) const { return fs::exists(store.path_for(p.key)); }
    void age(const Put& p, std::chrono::seconds by) const { make_older(store.path_for(p.key), by); }
    // The plan that names the upload has come and gone: nothing holds it now.
    void read(const Put& p) { (void)table.hold(store, *p.result); }
    HoldCount holds_on(const Put& p) { return table.holds_on(store, *p.result); }

    TempDir dir;
    LocalDataStore store{dir.path()};
    UploadTable table;
    TestClock clock;
};

TEST_F(StoreBound, RemovesTheLeastRecentlyStoredValuesFirst) {
    const Put a = put(table, store, 200'000, 'a');
    const Put b = put(table, store, 200'000, 'b');
    const Put c = put(table, store, 200'000, 'c');
    const Put d = put(table, store, 200'000, 'd');
    for (const Put* p : {&a, &b, &c, &d}) ASSERT_TRUE(p->result);
    for (const Put* p : {&a, &b, &c, &d}) read(*p);
    age(a, 400s);
    age(b, 300s);
    age(c, 200s);
    age(d, 100s);
    // Stored again, the oldest becomes the most recent, and takes no more room.
    const Put again = put(table, store, 200'000, 'a');
    ASSERT_TRUE(again.result);
    read(again);
    // 100,000 bytes of room: one more value of 200,000 takes the oldest's place.
    const Put e = put(table, store, 200'000, 'e');
    ASSERT_TRUE(e.result);
    read(e);
    EXPECT_FALSE(stored(b));
    for (const Put* p : {&a, &c, &d, &e}) EXPECT_TRUE(stored(*p));
    // One of 350,000 takes the two oldest places left.
    const Put f = put(table, store, 350'000, 'f');
    ASSERT_TRUE(f.result);
    EXPECT_FALSE(stored(c));
    EXPECT_FALSE(stored(d));
    for (const Put* p : {&a, &e, &f}) EXPECT_TRUE(stored(*p));
}

TEST_F(StoreBound, AValueAPlanHoldsIsNeverRemoved) {
    const Put a = put(table, store, 200'000, 'a');
    const Put b = put(table, store, 200'000, 'b');
    ASSERT_TRUE(a.result && b.result);
    read(b);
    age(a, 200s);
    age(b, 100s);
    {
        // Held twice (by the path the upload answered, and by its key): one
        // hold let go leaves it held.
        UploadTable::Hold by_path = table.hold(store, *a.result);
        UploadTable::Hold by_key = table.hold(store, DataRef::cached(a.key));
        ASSERT_TRUE(by_path.holds() && by_key.holds());
        by_path = UploadTable::Hold();
        // 800,000 bytes need both places, and one is held: the write is
        // refused, naming the space, with nothing removed for it and nothing
        // of it left.
        const Put c = put(table, store, 800'000, 'c');
        ASSERT_FALSE(c.result);
        EXPECT_TRUE(c.result.error().no_room);
        EXPECT_EQ(c.result.error().error.message(), expected_refusal(800'000, 600'000));
        // The held value alone stands in its way: it may fit once the plan ends.
        EXPECT_EQ(c.result.error().retry_after, kNoRoomRetryAfter);
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{a.key.to_hex(), b.key.to_hex()}));
        // 600,000 bytes need the place not held only.
        const Put d = put(table, store, 600'000, 'd');
        ASSERT_TRUE(d.result);
        read(d);
        EXPECT_TRUE(stored(a));
        EXPECT_FALSE(stored(b));
        age(d, 50s);
    }
    const Put c = put(table, store, 800'000, 'c');
    ASSERT_TRUE(c.result);
    EXPECT_FALSE(stored(a));
}

TEST_F(StoreBound, OnlyTheStoresOwnFilesAreHeld) {
    // A path outside the directory, another kind of reference, a name that
    // is no value: read as the store reads them, but nothing to hold.
    for (const DataRef& ref : {DataRef::local((dir.path() / "elsewhere" / CacheKey::hash_data("x").to_hex()).string()),
                               DataRef::local((dir.path() / "notes.txt").string()),
                               DataRef::inline_value(Value::empty())}) {
        EXPECT_FALSE(table.hold(store, ref).holds()) << ref.debug();
    }
}

TEST_F(StoreBound, AnOutputIsHeldUntilItsDownloadOrItsTimeLimit) {
    auto now = std::make_shared<UploadTable::Clock::time_point>(UploadTable::Clock::now());
    table.set_clock([now] { return *now; });
    const std::string output = value_to_json_text(value_of_length(600'000, 'o'));
    auto o = table.store_output(store, CacheKey::hash_data(output), output);
    ASSERT_TRUE(o);
    // Its client has not fetched it: an upload that needs its place is
    // refused, told to come back when the output's wait ends.
    const Put refused = put(table, store, 400'000, 'u');
    ASSERT_FALSE(refused.result);
    EXPECT_EQ(refused.result.error().retry_after, kOutputHoldLimit);
    EXPECT_TRUE(fs::exists(o->get_if<DataRef::Local>()->path));
    table.downloaded(store, *o);
    EXPECT_TRUE(put(table, store, 400'000, 'u').result);
    EXPECT_FALSE(fs::exists(o->get_if<DataRef::Local>()->path));

    // One never fetched is held for the time limit at most.
    const std::string late = value_to_json_text(value_of_length(450'000, 'l'));
    auto l = table.store_output(store, CacheKey::hash_data(late), late);
    ASSERT_TRUE(l);
    EXPECT_FALSE(put(table, store, 800'000, 'v').result);
    *now += kOutputHoldLimit - 1500ms;
    const Put late_refused = put(table, store, 800'000, 'v');
    ASSERT_FALSE(late_refused.result);
    // Whole seconds, rounded up: the hold has ended when its writer comes back.
    EXPECT_EQ(late_refused.result.error().retry_after, 2s);
    *now += 1500ms;
    EXPECT_TRUE(put(table, store, 800'000, 'v').result);
    EXPECT_FALSE(fs::exists(l->get_if<DataRef::Local>()->path));
}

// An upload is held for the plan that will read it from its answer on: the
// plan's hold takes over when it is accepted, and one whose plan never
// comes is held for kUploadHoldLimit at most. A newcomer that only held
// values keep out is refused and told to retry.
TEST_F(StoreBound, AnUploadWaitsForItsPlanAndNoLongerThanItsLimit) {
    const Put u = put(table, store, 600'000, 'u');
    ASSERT_TRUE(u.result);
    EXPECT_EQ(holds_on(u), (HoldCount{0, 1}));
    const Put refused = put(table, store, 400'000, 'v');
    ASSERT_FALSE(refused.result);
    EXPECT_EQ(refused.result.error().error.message(), expected_refusal(400'000, 400'000));
    // Told to come back when the upload's wait for its plan ends on its own.
    EXPECT_EQ(refused.result.error().retry_after, kUploadHoldLimit);
    {
        // Its plan is accepted: the plan's hold takes the upload's place.
        const UploadTable::Hold plan = table.hold(store, *u.result);
        EXPECT_EQ(holds_on(u), (HoldCount{1, 0}));
        clock.advance(kUploadHoldLimit);
        // A plan ends at any time: its writer comes back soon.
        const Put while_planned = put(table, store, 400'000, 'v');
        ASSERT_FALSE(while_planned.result);
        EXPECT_EQ(while_planned.result.error().retry_after, kNoRoomRetryAfter);
        EXPECT_TRUE(stored(u));
    }
    EXPECT_EQ(holds_on(u), (HoldCount{0, 0}));
    const Put v = put(table, store, 400'000, 'v');
    ASSERT_TRUE(v.result);
    EXPECT_FALSE(stored(u));

    // Nobody comes for these two: they are held until their limit.
    const Put w = put(table, store, 500'000, 'w');
    ASSERT_TRUE(w.result);
    age(v, 100s);
    clock.advance(kUploadHoldLimit - 1s);
    EXPECT_FALSE(put(table, store, 300'000, 'x').result);
    clock.advance(1s);
    EXPECT_EQ(table.holds_in_all(), (HoldCount{0, 0}));
    ASSERT_TRUE(put(table, store, 300'000, 'x').result);
    EXPECT_FALSE(stored(v));
    EXPECT_TRUE(stored(w));
}

// Holds are counted per holder: the same bytes uploaded twice wait for two
// plans, and an output two plans produced waits for two downloads; each
// reader ends one wait (the one that ends first), never all of them.
TEST_F(StoreBound, EachHolderHoldsOnItsOwn) {
    const Put first = put(table, store, 600'000, 'a');
    clock.advance(10s);
    const Put second = put(table, store, 600'000, 'a');
    ASSERT_TRUE(first.result && second.result);
    EXPECT_EQ(holds_on(first), (HoldCount{0, 2}));
    {
        const UploadTable::Hold plan = table.hold(store, *first.result);
        EXPECT_EQ(holds_on(first), (HoldCount{1, 1}));
    }
    EXPECT_EQ(holds_on(first), (HoldCount{0, 1}));
    // The wait left is the later upload's, for its own plan.
    clock.advance(kUploadHoldLimit - 10s);
    EXPECT_EQ(holds_on(first), (HoldCount{0, 1}));
    EXPECT_FALSE(put(table, store, 400'000, 'n').result);
    {
        const UploadTable::Hold plan = table.hold(store, *second.result);
        EXPECT_EQ(holds_on(first), (HoldCount{1, 0}));
    }
    EXPECT_EQ(holds_on(first), (HoldCount{0, 0}));

    const std::string text = value_to_json_text(value_of_length(300'000, 'o'));
    const CacheKey key = CacheKey::hash_data(text);
    auto o = table.store_output(store, key, text);
    ASSERT_TRUE(o);
    ASSERT_TRUE(table.store_output(store, key, text));
    EXPECT_EQ(table.holds_on(store, *o), (HoldCount{0, 2}));
    table.downloaded(store, *o);
    EXPECT_EQ(table.holds_on(store, *o), (HoldCount{0, 1}));
    // 650,000 bytes need the output's place too: it waits for its second
    // download, for its whole limit at most.
    const Put n = put(table, store, 650'000, 'n');
    ASSERT_FALSE(n.result);
    EXPECT_EQ(n.result.error().retry_after, kOutputHoldLimit);
    table.downloaded(store, *o);
    EXPECT_EQ(table.holds_in_all(), (HoldCount{0, 0}));
    ASSERT_TRUE(put(table, store, 650'000, 'n').result);
    EXPECT_FALSE(fs::exists(o->get_if<DataRef::Local>()->path));
}

// An output is held from its write on, under the write's own lock: an
// upload that needs its room and races with it, from another thread, never
// removes it before its download. Either the upload comes first (and the
// output is refused) or it is refused itself.
TEST_F(StoreBound, AnOutputIsHeldFromItsWriteOn) {
    constexpr std::uint64_t kTinyDisk = 10'000;
    table.set_disk_probe(store::simulated_disk(kTinyDisk));
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const std::string text = value_to_json_text(value_of_length(6'000, static_cast<char>('a' + round % 26))) +
                                 std::string(round / 26 + 1, ' ');
        std::promise<void> go;
        std::shared_future<void> started = go.get_future().share();
        auto output = std::async(std::launch::async, [&] {
            started.wait();
            return table.store_output(store, CacheKey::hash_data(text), text);
        });
        auto upload = std::async(std::launch::async, [&] {
            started.wait();
            return put(table, store, 4'000, static_cast<char>('A' + round % 26));
        });
        go.set_value();
        const StoreResult<DataRef> o = output.get();
        const Put u = upload.get();
        EXPECT_NE(o.has_value(), u.result.has_value());
        if (o) {
            EXPECT_TRUE(fs::exists(o->get_if<DataRef::Local>()->path));
            table.downloaded(store, *o);
        }
        if (u.result) read(u);
        for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
        ASSERT_EQ(table.holds_in_all(), (HoldCount{0, 0}));
    }
}

// The table as a sequence of events, walked at random from a fixed seed:
// uploads and outputs (some of bytes already stored), plans accepted and
// ended, downloads, the clock moving on and the hourly expiry (which
// removes what has grown old unless a plan holds it: a value's wait for its
// reader is far shorter than the hour, and ends with the file). After every
// step no held value is gone, the table counts each value's holders and
// waits as a model of them does and keeps an entry for exactly the values
// held or waiting (none for a wait run out or a file gone), and a write was
// refused exactly when the values nothing holds could not make its room,
// told to retry exactly when it would fit once the held ones went (within
// the longest wait). At the end, with every plan ended and every output
// fetched, nothing is held.
TEST_F(StoreBound, ARandomWalkNeverRemovesAHeldValue) {
    using Clock = UploadTable::Clock;
    // Values of 5,000 to 40,000 bytes on a file system of 100,000.
    constexpr std::uint64_t kWalkDisk = 100'000;
    table.set_disk_probe(store::simulated_disk(kWalkDisk));
    // A value the walk has written (or tried to), and what the model
    // expects to hold it: plans, and the deadlines of waits for a plan
    // (false) or a download (true).
    struct Known {
        std::string text;
        CacheKey key;
        Value value;
        bool output = false;
        std::size_t holders = 0;
        std::vector<std::pair<bool, Clock::time_point>> waits;
        // Its file was made older than the hour since it was last written.
        bool aged = false;
    };
    std::mt19937 rng(20240511);
    const auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    std::vector<Known> known;
    std::vector<std::pair<std::size_t, UploadTable::Hold>> plans;
    const auto live_waits = [&](Known& k) {
        std::erase_if(k.waits, [&](const auto& w) { return w.second <= *clock.now; });
        return k.waits.size();
    };
    const auto end_wait = [&](Known& k, bool download) {
        live_waits(k);
        auto first = k.waits.end();
        for (auto w = k.waits.begin(); w != k.waits.end(); ++w)
            if (w->first == download && (first == k.waits.end() || w->second < first->second)) first = w;
        if (first != k.waits.end()) k.waits.erase(first);
    };
    const auto file_of = [&](const Known& k) { return dir.path() / k.key.to_hex(); };
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        std::vector<bool> existed;
        for (const Known& k : known) existed.push_back(fs::exists(file_of(k)));
        std::set<std::size_t> expired;
        const std::size_t what = pick(10);
        if (what <= 3 || known.empty()) {
            // A write: a new value (of at most 64), or one written before, again.
            if (known.empty() || (known.size() < 64 && pick(4) != 0)) {
                Known k;
                // Now and then one larger than the store may ever hold.
                const std::size_t length = pick(16) == 0 ? 95'000 : 5'000 * (1 + pick(8));
                k.value = Value::json(wire::Json(std::string(length, 'v') + std::to_string(step)));
                k.text = value_to_json_text(k.value);
                k.key = CacheKey::hash_data(k.text);
                k.output = pick(3) == 0;
                known.push_back(std::move(k));
            }
            Known& k = pick(2) == 0 ? known.back() : known[pick(known.size())];
            std::uint64_t held_bytes = 0;
            for (Known& other : known)
                if (fs::exists(file_of(other)) && (other.holders > 0 || live_waits(other) > 0))
                    held_bytes += fs::file_size(file_of(other));
            const bool renews = fs::exists(file_of(k));
            const StoreResult<DataRef> result = k.output ? table.store_output(store, k.key, k.text)
                                                         : table.store(store, k.key, k.text, k.value);
            const bool room = renews || kWalkDisk - held_bytes >= kWalkDisk / 10 + k.text.size();
            ASSERT_EQ(result.has_value(), room) << (result ? "" : result.error().error.message());
            if (result) {
                k.aged = false;
                const auto limit = k.output ? Clock::duration(kOutputHoldLimit) : Clock::duration(kUploadHoldLimit);
                k.waits.emplace_back(k.output, *clock.now + limit);
            } else {
                EXPECT_TRUE(result.error().no_room);
                EXPECT_EQ(result.error().retry_after.has_value(), kWalkDisk - kWalkDisk / 10 >= k.text.size());
                if (result.error().retry_after) {
                    EXPECT_GE(*result.error().retry_after, kNoRoomRetryAfter);
                    EXPECT_LE(*result.error().retry_after, kOutputHoldLimit);
                }
            }
        } else if (what <= 5) {
            // A plan or stream that names a value is accepted.
            const std::size_t i = pick(known.size());
            UploadTable::Hold hold = table.hold(store, DataRef::cached(known[i].key));
            ASSERT_TRUE(hold.holds());
            ++known[i].holders;
            end_wait(known[i], false);
            plans.emplace_back(i, std::move(hold));
        } else if (what == 6 && !plans.empty()) {
            // A plan ends.
            const std::size_t p = pick(plans.size());
            --known[plans[p].first].holders;
            plans.erase(plans.begin() + static_cast<std::ptrdiff_t>(p));
        } else if (what == 7) {
            // A client downloads a value.
            Known& k = known[pick(known.size())];
            table.downloaded(store, DataRef::cached(k.key));
            end_wait(k, true);
        } else if (what == 8) {
            clock.advance(std::chrono::seconds(pick(90)));
        } else {
            // The hourly expiry, once a value has grown old.
            Known& old = known[pick(known.size())];
            if (fs::exists(file_of(old))) {
                make_older(file_of(old), 7200s);
                old.aged = true;
            }
            table.expire(store);
            for (std::size_t i = 0; i < known.size(); ++i) {
                if (!existed[i] || !known[i].aged) continue;
                EXPECT_EQ(fs::exists(file_of(known[i])), known[i].holders > 0);
                if (known[i].holders == 0) {
                    // Nothing is left to wait for.
                    known[i].waits.clear();
                    expired.insert(i);
                }
            }
        }
        // Looked at first: a look at one value's holds drops no other's.
        std::size_t entries = 0;
        for (Known& k : known) entries += k.holders > 0 || live_waits(k) > 0 ? 1 : 0;
        ASSERT_EQ(table.hold_entries(), entries);
        HoldCount all;
        for (std::size_t i = 0; i < known.size(); ++i) {
            Known& k = known[i];
            const HoldCount expected{k.holders, live_waits(k)};
            all.holders += expected.holders;
            all.waiting += expected.waiting;
            // A value that holds nothing yet (a plan that names a value
            // refused or gone) is no value to keep.
            if (expected != HoldCount{} && i < existed.size() && existed[i] && !expired.contains(i)) {
                ASSERT_TRUE(fs::exists(file_of(k))) << k.key.to_hex() << " is held and was removed";
            }
            ASSERT_EQ(table.holds_on(store, DataRef::cached(k.key)), expected) << k.key.to_hex();
        }
        ASSERT_EQ(table.holds_in_all(), all);
    }
    // Every plan ends, every output is fetched (each as often as it was
    // written), and the uploads nobody came for reach their limit.
    plans.clear();
    for (Known& k : known) {
        for (std::size_t n = live_waits(k); n > 0; --n) table.downloaded(store, DataRef::cached(k.key));
    }
    clock.advance(kUploadHoldLimit);
    EXPECT_EQ(table.hold_entries(), 0U);
    EXPECT_EQ(table.holds_in_all(), (HoldCount{0, 0}));
}

// Making room removes regular files named as the store names its values,
// from the directory as opened and without following links: a link, a
// directory, a write's temporary file and a file of another name stay, and
// so does what a link points at.
TEST_F(StoreBound, MakingRoomRemovesOnlyTheStoresOwnValues) {
    const fs::path outside = dir.path().parent_path() / (dir.path().filename().string() + "-outside");
    fs::create_directory(outside);
    std::ofstream(outside / "victim") << std::string(500'000, 'v');
    const std::string link_name = CacheKey::hash_data("link").to_hex();
    fs::create_symlink(outside / "victim", dir.path() / link_name);
    fs::create_directory(dir.path() / CacheKey::hash_data("dir").to_hex());
    std::ofstream(dir.path() / ".leftover.tmp-1-1") << std::string(300'000, 't');
    std::ofstream(dir.path() / "notes.txt") << std::string(100'000, 'n');
    for (const auto& e : fs::directory_iterator(dir.path())) make_older(e.path(), 7200s);
    const auto before = names_in(dir.path());

    const Put v = put(table, store, 600'000, 'v');
    ASSERT_FALSE(v.result);
    EXPECT_EQ(v.result.error().error.message(), expected_refusal(600'000, 600'000));
    // Other files take the room, not values that plans will let go of.
    EXPECT_EQ(v.result.error().retry_after, std::nullopt);
    EXPECT_EQ(names_in(dir.path()), before);
    EXPECT_EQ(fs::file_size(outside / "victim"), 500'000U);
    fs::remove_all(outside);
}

// Through a served worker: an upload the disk has no room for is answered 507
// with the reason, and the worker goes on serving.
TEST(StoreBoundServed, AnUploadWithoutRoomIs507WithTheReason) {
    ServedWorker w({.disk_probe = store::simulated_disk(kDisk)});
    const std::string too_large = value_to_json_text(value_of_length(950'000, 'x'));
    const HttpAnswer refused = http_request(w.port(), http::verb::post, "/upload", too_large);
    EXPECT_EQ(refused.status, 507U);
    EXPECT_EQ(refused.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(refused.body, "upload refused: " + expected_refusal(950'000, kDisk));
    // More than the store may ever hold: trying again would not help.
    EXPECT_EQ(refused.retry_after, "");
    EXPECT_EQ(w.stored_files(), 0U);

    EXPECT_EQ(http_get(w.port(), "/health").status, 200U);
    const std::string fits = value_to_json_text(value_of_length(500'000, 'y'));
    const HttpAnswer stored = http_request(w.port(), http::verb::post, "/upload", fits);
    ASSERT_EQ(stored.status, 200U);
    EXPECT_EQ(http_get(w.port(), "/download?ref=" + url_encode(stored.body)).body, fits);
}

// A plan holds the upload it reads for as long as it runs: an upload that
// needs its place is refused meanwhile, and takes it once the plan is done.
TEST(StoreBoundServed, AnUploadAPlanReadsIsHeldWhileThePlanRuns) {
    ServedWorker w({.disk_probe = store::simulated_disk(kDisk)});
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    {
        std::lock_guard lock(w.state().worker_mutex);
        w.state().worker.library().register_filter(
            "wait", std::make_shared<testing::StageFilter>(
                        StreamMode::independent(), [&entered, released](const Value& x, const Value&) -> Result<Value> {
                            entered.set_value();
                            released.wait_for(test_support::kHangDeadline);
                            return Value::json(wire::Json(static_cast<std::int64_t>(x.as_json().as_string().size())));
                        }));
    }
    const std::string input = value_to_json_text(value_of_length(400'000, 'i'));
    const HttpAnswer up = http_request(w.port(), http::verb::post, "/upload", input);
    ASSERT_EQ(up.status, 200U);
    auto ref = data_ref_from_json_text(up.body);
    ASSERT_TRUE(ref);
    const fs::path input_file = ref->get_if<DataRef::Local>()->path;

    SerializedPlan plan = testing::chain_plan({"wait"});
    plan.input = InputSource::reference(*ref);
    std::future<PlanResult> result = std::async(std::launch::async, [&] {
        std::lock_guard lock(w.state().worker_mutex);
        return w.state().worker.execute_plan(plan);
    });
    ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);
    const std::string next = value_to_json_text(value_of_length(600'000, 'n'));
    const HttpAnswer while_running = http_request(w.port(), http::verb::post, "/upload", next);
    EXPECT_EQ(while_running.status, 507U);
    EXPECT_EQ(while_running.body, "upload refused: " + expected_refusal(600'000, 600'000));
    EXPECT_TRUE(fs::exists(input_file));

    release.set_value();
    ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
    const PlanResult r = result.get();
    ASSERT_TRUE(r.is_success()) << r.debug();
    EXPECT_EQ(http_request(w.port(), http::verb::post, "/upload", next).status, 200U);
    EXPECT_FALSE(fs::exists(input_file));
}

// A served worker with two filters of its own: "wait" holds its plan until
// the test lets it go, "length" answers the length of its text input.
class QueuedPlans : public ::testing::Test {
protected:
    QueuedPlans() {
        clock.set_on(w.state().uploads);
        std::lock_guard lock(w.state().worker_mutex);
        w.state().worker.library().register_filter(
            "wait", std::make_shared<testing::StageFilter>(
                        StreamMode::independent(), [this](const Value& x, const Value&) -> Result<Value> {
                            entered.set_value();
                            released.wait_for(test_support::kHangDeadline);
                            return length_of(x);
                        }));
        w.state().worker.library().register_filter(
            "length", std::make_shared<testing::StageFilter>(
                          StreamMode::independent(),
                          [](const Value& x, const Value&) -> Result<Value> { return length_of(x); }));
    }
    ~QueuedPlans() override {
        if (!let_go) release.set_value();
    }

    static Value length_of(const Value& x) {
        return Value::json(wire::Json(static_cast<std::int64_t>(x.as_json().as_string().size())));
    }
    DataRef upload(std::uint64_t bytes, char fill) {
        const HttpAnswer up =
            http_request(w.port(), http::verb::post, "/upload", value_to_json_text(value_of_length(bytes, fill)));
        EXPECT_EQ(up.status, 200U) << up.body;
        return data_ref_from_json_text(up.body).value_or(DataRef::inline_value(Value::empty()));
    }
    static SerializedPlan plan_on(const std::string& node, const DataRef& input, const std::string& id) {
        SerializedPlan plan = testing::chain_plan({node}, id);
        plan.input = InputSource::reference(input);
        return plan;
    }
    static void assign(WsPeer& peer, SerializedPlan plan) {
        CoordinatorToWorker msg{CoordinatorToWorker::AssignPlan{}};
        std::get<CoordinatorToWorker::AssignPlan>(msg.v).plan = std::move(plan);
        peer.send_text(msg.serialize());
    }
    static PlanResult result_of(WsPeer& peer) {
        const std::string text = peer.read_text();
        auto reply = WorkerToCoordinator::deserialize(text);
        if (!reply || !reply->is<WorkerToCoordinator::PlanResult>()) return PlanResult::failed("no result: " + text, 0);
        return reply->as<WorkerToCoordinator::PlanResult>().result;
    }
    HoldCount holds_on(const DataRef& ref) { return w.state().uploads.holds_on(*w.state().local_store, ref); }
    bool plans_hold(const DataRef& ref, std::size_t n) {
        return ServedWorker::eventually([&] { return holds_on(ref).holders == n; });
    }
    void let_the_first_go() {
        let_go = true;
        release.set_value();
    }

    ServedWorker w{{.disk_probe = store::simulated_disk(kDisk)}};
    TestClock clock;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool let_go = false;
};

// The case: a plan waiting behind a running one keeps its input
// from the moment it is accepted, long after its upload's own wait has
// ended. An upload that only held values keep out is refused with 507, its
// reason and a Retry-After, removing nothing; once the plans end it fits.
TEST_F(QueuedPlans, AQueuedPlanKeepsItsInputAndANewcomerIsToldToRetry) {
    const DataRef a = upload(300'000, 'a');
    const DataRef b = upload(300'000, 'b');
    WsPeer first(w.port());
    assign(first, plan_on("wait", a, "first"));
    ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);
    WsPeer queued(w.port());
    assign(queued, plan_on("length", b, "queued"));
    ASSERT_TRUE(plans_hold(b, 1));
    // Only the plans hold the two inputs now.
    clock.advance(kUploadHoldLimit);
    EXPECT_EQ(holds_on(a), (HoldCount{1, 0}));
    EXPECT_EQ(holds_on(b), (HoldCount{1, 0}));

    const std::string newcomer = value_to_json_text(value_of_length(400'000, 'c'));
    const HttpAnswer refused = http_request(w.port(), http::verb::post, "/upload", newcomer);
    EXPECT_EQ(refused.status, 507U);
    EXPECT_EQ(refused.body, "upload refused: " + expected_refusal(400'000, 400'000));
    EXPECT_EQ(refused.retry_after, std::to_string(kNoRoomRetryAfter.count()));
    EXPECT_EQ(w.stored_files(), 2U);

    let_the_first_go();
    const PlanResult done = result_of(first);
    ASSERT_TRUE(done.is_success()) << done.debug();
    const PlanResult after = result_of(queued);
    ASSERT_TRUE(after.is_success()) << after.debug();
    const auto* out = std::get_if<OutputDelivery::Inline>(&after.as_success()->output.v);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->value, length_of(value_of_length(300'000, 'b')));
    EXPECT_TRUE(plans_hold(b, 0));
    EXPECT_EQ(http_request(w.port(), http::verb::post, "/upload", newcomer).status, 200U);
}

// A plan or a stream start queued behind a running plan whose client goes
// (its connection reset, as a killed process's is) lets go of its input at
// once, while the first plan still runs: an upload that needs the room is
// stored. The input was once held until the queued work's turn came, and
// such an upload was refused meanwhile.
TEST_F(QueuedPlans, QueuedWorkWhoseClientGoesLetsGoOfItsInputAtOnce) {
    const DataRef a = upload(300'000, 'a');
    WsPeer first(w.port());
    assign(first, plan_on("wait", a, "first"));
    ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);
    struct Case {
        const char* name;
        std::function<void(RawWsPeer&, SerializedPlan)> send;
    };
    const std::vector<Case> cases = {
        {"a plan",
         [](RawWsPeer& peer, SerializedPlan plan) {
             CoordinatorToWorker msg{CoordinatorToWorker::AssignPlan{std::move(plan)}};
             ASSERT_TRUE(peer.send_frame(kTextOpcode, true, msg.serialize()));
         }},
        {"a stream start",
         [](RawWsPeer& peer, SerializedPlan plan) {
             const auto bytes =
                 StreamMessage{StreamMessage::StreamBegin{"gone", "gone", std::nullopt, Box<SerializedPlan>(plan)}}
                     .to_msgpack();
             ASSERT_TRUE(peer.send_frame(kBinaryOpcode, true, std::string(bytes.begin(), bytes.end())));
         }},
    };
    char fill = 'b';
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DataRef b = upload(300'000, fill++);
        {
            RawWsPeer gone(w.port());
            ASSERT_TRUE(gone.upgraded());
            ASSERT_NO_FATAL_FAILURE(c.send(gone, plan_on("length", b, "gone")));
            ASSERT_TRUE(plans_hold(b, 1));
            gone.reset();
        }
        EXPECT_TRUE(ServedWorker::eventually([&] { return holds_on(b) == HoldCount{0, 0}; }, kWait * 4))
            << ::testing::PrintToString(holds_on(b));
        // 400,000 bytes need the gone client's input's place.
        const std::string newcomer = value_to_json_text(value_of_length(400'000, fill++));
        const HttpAnswer stored = http_request(w.port(), http::verb::post, "/upload", newcomer);
        ASSERT_EQ(stored.status, 200U) << stored.body;
        EXPECT_FALSE(fs::exists(b.get_if<DataRef::Local>()->path));
        // Its plan has come and gone.
        (void)w.state().uploads.hold(*w.state().local_store, data_ref_from_json_text(stored.body).value());
    }
    EXPECT_EQ(holds_on(a), (HoldCount{1, 0}));
    let_the_first_go();
    ASSERT_TRUE(result_of(first).is_success());
    EXPECT_TRUE(plans_hold(a, 0));
}

// A stream start holds the input its plan names as a plan does, for as long
// as the stream is open.
TEST_F(QueuedPlans, AStreamHoldsTheInputItsPlanNamesUntilItEnds) {
    const DataRef a = upload(300'000, 'a');
    WsPeer peer(w.port());
    const auto send = [&](const StreamMessage& m) { peer.send_binary(m.to_msgpack()); };
    send(StreamMessage{
        StreamMessage::StreamBegin{"s", "s", std::nullopt, Box<SerializedPlan>(plan_on("length", a, "s"))}});
    ASSERT_TRUE(plans_hold(a, 1));
    clock.advance(kUploadHoldLimit);
    EXPECT_EQ(holds_on(a), (HoldCount{1, 0}));
    send(StreamMessage{StreamMessage::StreamEnd{"s"}});
    const auto frame = peer.read();
    ASSERT_TRUE(frame && frame->binary);
    EXPECT_TRUE(plans_hold(a, 0));
}

// An output the worker keeps for its client's download, written as a plan's
// large output is; `fill` tells it apart.
DataRef stored_output(ServedWorker& w, std::uint64_t bytes, char fill) {
    const std::string text = value_to_json_text(value_of_length(bytes, fill));
    return w.state().uploads.store_output(*w.state().local_store, CacheKey::hash_data(text), text).value();
}

// Holds that end on their own stand in the way of an upload only until they
// end: an output nobody fetches, through the package's own client. It is
// told when the hold ends, waits that long (beyond the bound of its retries
// for holds nobody can foresee, here a second), and is stored, asking from
// its head when it comes back. A value that could never fit fails at once,
// without waiting for any hold.
TEST(StoreBoundServed, AnUploadWaitsForHoldsThatEndOnTheirOwn) {
    ServedWorker w({.disk_probe = store::simulated_disk(kDisk)});
    const std::string address = "ws://127.0.0.1:" + std::to_string(w.port());
    client::TransferOptions options;
    options.upload_retry_limit = 1s;

    const DataRef kept = stored_output(w, 600'000, 'k');
    auto never = client::upload_value(value_of_length(950'000, 'n'), address, std::nullopt, options);
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().message(), "HTTP upload failed: 507 Insufficient Storage: upload refused: " +
                                           expected_refusal(950'000, 400'000));
    // It did not wait for the output's five minutes.
    EXPECT_EQ(w.state().uploads.holds_on(*w.state().local_store, kept), (HoldCount{0, 1}));
    w.state().uploads.downloaded(*w.state().local_store, kept);

    w.state().uploads.set_hold_limits({.output = 3s});
    const DataRef unfetched = stored_output(w, 600'000, 'o');
    auto stored = client::upload_value(value_of_length(400'000, 'u'), address, std::nullopt, options);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_FALSE(fs::exists(unfetched.get_if<DataRef::Local>()->path));
    EXPECT_TRUE(fs::exists(stored->get_if<DataRef::Local>()->path));
}

// A client that asks before it sends its body ("Expect: 100-continue") is
// refused from its head while held values take the room, told when to come
// back; with room, it is asked for its body.
TEST(StoreBoundServed, AnUploadThatAsksFirstIsRefusedFromItsHead) {
    ServedWorker w({.disk_probe = store::simulated_disk(kDisk)});
    const auto head_answer = [&](std::uint64_t length) {
        net::io_context ioc;
        beast::tcp_stream stream(ioc);
        stream.expires_after(kWait);
        stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), w.port()));
        http::request<http::empty_body> req(http::verb::post, "/upload", 11);
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::expect, "100-continue");
        req.content_length(length);
        http::request_serializer<http::empty_body> head(req);
        http::write_header(stream, head);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(stream, buffer, res);
        return std::pair(res.result_int(), std::string(res[http::field::retry_after]));
    };
    EXPECT_EQ(head_answer(400'000), std::pair(100U, std::string()));
    (void)stored_output(w, 600'000, 'o');
    const auto [status, retry_after] = head_answer(400'000);
    EXPECT_EQ(status, 507U);
    EXPECT_EQ(retry_after, std::to_string(std::chrono::seconds(kOutputHoldLimit).count()));
    // One that could never fit is judged on its body, as any other.
    EXPECT_EQ(head_answer(950'000), std::pair(100U, std::string()));
}

// A room check that takes longer than a head may (the store slow to measure
// its disk) is the worker's own time, not its client's: the client that asked
// first is still asked for its body, and its upload is stored. The head's
// deadline once ran on through the check, and cut the connection under the
// "100 Continue" that came after it.
TEST(StoreBoundServed, AnUploadThatAsksFirstOutlastsASlowRoomCheck) {
    static constexpr auto kHeadTimeout = 2s;
    ServedWorker::Config config;
    config.limits.head_timeout = kHeadTimeout;
    // Only the room check, the first measure, is slow: past the head's
    // deadline, however loaded the machine.
    config.disk_probe = [disk = store::simulated_disk(kDisk),
                         first = std::make_shared<std::atomic<bool>>(true)](int dir_fd) {
        if (first->exchange(false)) std::this_thread::sleep_for(kHeadTimeout + 1s);
        return disk(dir_fd);
    };
    ServedWorker w(std::move(config));

    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(kWait);
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), w.port()));
    http::request<http::string_body> req(http::verb::post, "/upload", 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::expect, "100-continue");
    req.body() = value_to_json_text(value_of_length(1000, 'u'));
    req.prepare_payload();
    http::request_serializer<http::string_body> sending(req);
    http::write_header(stream, sending);
    beast::flat_buffer buffer;
    beast::error_code ec;
    http::response<http::empty_body> asked;
    http::read(stream, buffer, asked, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(asked.result_int(), 100U);
    http::write(stream, sending, ec);
    ASSERT_FALSE(ec) << ec.message();
    http::response<http::string_body> stored;
    http::read(stream, buffer, stored, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(stored.result_int(), 200U) << stored.body();
    EXPECT_EQ(w.stored_files(), 1U);
}

// An output too large to travel inline, without room on the disk, fails its
// plan with the reason; the next plan runs.
TEST(StoreBoundServed, AnOutputWithoutRoomFailsItsPlanWithTheReason) {
    constexpr std::uint64_t kSmallDisk = 5'000'000;
    ServedWorker w({.disk_probe = store::simulated_disk(kSmallDisk)});
    const Value big = value_of_length(10'485'760, 'b');
    std::lock_guard lock(w.state().worker_mutex);
    Worker& worker = w.state().worker;
    worker.library().register_filter(
        "big", std::make_shared<testing::StageFilter>(StreamMode::independent(),
                                                      [&](const Value&, const Value&) -> Result<Value> { return big; }));
    const PlanResult failed = worker.execute_plan(testing::chain_plan({"big"}));
    ASSERT_NE(failed.as_failed(), nullptr) << failed.debug();
    EXPECT_EQ(failed.as_failed()->error,
              std::string(kOutputNotStored) + expected_refusal(10'485'760, kSmallDisk, kSmallDisk));
    EXPECT_EQ(w.stored_files(), 0U);

    worker.library().register_filter("small", testing::adder(1.0));
    SerializedPlan plan = testing::chain_plan({"small"}, "p2");
    plan.input = InputSource::inline_value(testing::vec({1.0}));
    const PlanResult ok = worker.execute_plan(plan);
    ASSERT_TRUE(ok.is_success()) << ok.debug();
}

// A tmpfs of a given size, mounted for the test's life where the process may
// mount one (root, or CAP_SYS_ADMIN); `reason` says why not otherwise.
class SmallFileSystem {
public:
    SmallFileSystem(const fs::path& at, std::uint64_t bytes) : path_(at) {
        fs::create_directories(path_);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            reason_ = store::os_error_text(errno);
        }
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    bool mounted_ = false;
    std::string reason_;
};

#define MOUNT_OR_SKIP(small)                                                                                \
    if (!(small).mounted())                                                                                 \
    GTEST_SKIP() << "cannot mount a tmpfs here (" << (small).reason()                                       \
                 << "): this case needs root or CAP_SYS_ADMIN; StoreBound covers the bound with a simulated disk"

// On a real file system of 8 MiB: values of 2 MB take the oldest one's
// place once three are stored, and one larger than the room is refused.
TEST(StoreOnASmallFileSystem, RemovesTheOldestAndRefusesWhatCannotFit) {
    TempDir dir;
    SmallFileSystem small(dir.path() / "fs", 8U << 20);
    MOUNT_OR_SKIP(small);
    ServedWorker w({}, small.path());
    std::vector<fs::path> files;
    for (char fill : {'a', 'b', 'c', 'd', 'e'}) {
        const std::string body = value_to_json_text(value_of_length(2'000'000, fill));
        const HttpAnswer up = http_request(w.port(), http::verb::post, "/upload", body);
        ASSERT_EQ(up.status, 200U) << up.body;
        // Its plan has come and gone.
        (void)w.state().uploads.hold(*w.state().local_store, data_ref_from_json_text(up.body).value());
        files.push_back(w.store_dir() / CacheKey::hash_data(body).to_hex());
        make_older(files.back(), std::chrono::seconds(100 - files.size()));
    }
    EXPECT_FALSE(fs::exists(files[0]));
    EXPECT_FALSE(fs::exists(files[1]));
    for (std::size_t i = 2; i < files.size(); ++i) EXPECT_TRUE(fs::exists(files[i])) << i;

    const HttpAnswer refused = http_request(w.port(), http::verb::post, "/upload",
                                            value_to_json_text(value_of_length(7'900'000, 'z')));
    EXPECT_EQ(refused.status, 507U);
    EXPECT_TRUE(refused.body.starts_with("upload refused: no room on the worker's disk: storing it needs 7901184 bytes, "))
        << refused.body;
    EXPECT_EQ(refused.retry_after, "");
    EXPECT_EQ(http_get(w.port(), "/health").status, 200U);
}

// The file system itself full (the bound measured as if it had room, as when
// another process takes the space meanwhile): an upload and an output are
// refused with the file system's own reason, no partial file is left, and
// the worker goes on.
TEST(StoreOnASmallFileSystem, AFullDiskLeavesNoPartialFile) {
    TempDir dir;
    SmallFileSystem small(dir.path() / "fs", 4U << 20);
    MOUNT_OR_SKIP(small);
    const store::DiskProbe room_for_all = [](int) -> Result<store::DiskSpace> {
        return store::DiskSpace{std::uint64_t{1} << 40, std::uint64_t{1} << 39, 4096};
    };
    ServedWorker w({.disk_probe = room_for_all}, small.path());
    const HttpAnswer refused = http_request(w.port(), http::verb::post, "/upload",
                                            value_to_json_text(value_of_length(5'000'000, 'x')));
    EXPECT_EQ(refused.status, 507U);
    EXPECT_TRUE(refused.body.starts_with("upload refused: no room on the worker's disk: No space left on device "
                                         "(os error 28); storing it needs 5001216 bytes, "))
        << refused.body;
    EXPECT_EQ(w.stored_files(), 0U);

    {
        std::lock_guard lock(w.state().worker_mutex);
        auto output = w.state().worker.wrap_output(value_of_length(10'485'760, 'o'));
        ASSERT_FALSE(output);
        EXPECT_TRUE(output.error().message().starts_with(std::string(kOutputNotStored) +
                                                         "no room on the worker's disk: No space left on device"))
            << output.error().message();
    }
    EXPECT_EQ(w.stored_files(), 0U);

    const std::string fits = value_to_json_text(value_of_length(1'000'000, 'y'));
    const HttpAnswer stored = http_request(w.port(), http::verb::post, "/upload", fits);
    ASSERT_EQ(stored.status, 200U);
    EXPECT_EQ(http_get(w.port(), "/download?ref=" + url_encode(stored.body)).body, fits);
}

}  // namespace
}  // namespace vorn::server::test
