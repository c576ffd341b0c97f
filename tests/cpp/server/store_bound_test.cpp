// The worker's store never fills its disk: a write leaves a tenth of the file
// system free, making room by removing the least recently stored values that
// nothing holds (no plan or stream that names them, no upload waiting for
// its plan, no output its client has not fetched yet), and is refused with
// the space named when that is not enough, leaving nothing behind: told to
// retry when held values alone take the room. Here the store's table itself,
// on a simulated file system of a megabyte; store_bound_served_test.cpp
// goes through a served worker.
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
#include "store_bound_support.hpp"
#include "test_peer.hpp"
#include "vorn/client/http_transfers.hpp"
#include "vorn/core/store/data_ref_wire.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/protocol/stream_message.hpp"
#include "vorn/protocol/worker_to_coordinator.hpp"
#include "vorn/store/file_io.hpp"

namespace vorn::server::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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

}  // namespace
}  // namespace vorn::server::test
