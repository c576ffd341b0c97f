// The worker's store never fills its disk: a write leaves a tenth of the file
// system free, making room by removing the least recently stored values that
// no running plan holds (nor an output its client has not fetched yet), and
// is refused with the space named when that is not enough, leaving nothing
// behind. Most cases bound the store by a simulated file system of a
// megabyte; the last ones mount a real small one where the test may.
#include <sys/mount.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "server_fixture.hpp"
#include "server_test_support.hpp"
#include "test_peer.hpp"
#include "vorn/core/store/data_ref_wire.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/store/file_io.hpp"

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

class StoreBound : public ::testing::Test {
protected:
    StoreBound() { table.set_disk_probe(store::simulated_disk(kDisk)); }
    bool stored(const Put& p) const { return fs::exists(store.path_for(p.key)); }
    void age(const Put& p, std::chrono::seconds by) const { make_older(store.path_for(p.key), by); }

    TempDir dir;
    LocalDataStore store{dir.path()};
    UploadTable table;
};

TEST_F(StoreBound, RemovesTheLeastRecentlyStoredValuesFirst) {
    const Put a = put(table, store, 200'000, 'a');
    const Put b = put(table, store, 200'000, 'b');
    const Put c = put(table, store, 200'000, 'c');
    const Put d = put(table, store, 200'000, 'd');
    for (const Put* p : {&a, &b, &c, &d}) ASSERT_TRUE(p->result);
    age(a, 400s);
    age(b, 300s);
    age(c, 200s);
    age(d, 100s);
    // Stored again, the oldest becomes the most recent, and takes no more room.
    ASSERT_TRUE(put(table, store, 200'000, 'a').result);
    // 100,000 bytes of room: one more value of 200,000 takes the oldest's place.
    const Put e = put(table, store, 200'000, 'e');
    ASSERT_TRUE(e.result);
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
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{a.key.to_hex(), b.key.to_hex()}));
        // 600,000 bytes need the place not held only.
        const Put d = put(table, store, 600'000, 'd');
        ASSERT_TRUE(d.result);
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
    // Its client has not fetched it: an upload that needs its place is refused.
    EXPECT_FALSE(put(table, store, 400'000, 'u').result);
    EXPECT_TRUE(fs::exists(o->get_if<DataRef::Local>()->path));
    table.downloaded(store, *o);
    EXPECT_TRUE(put(table, store, 400'000, 'u').result);
    EXPECT_FALSE(fs::exists(o->get_if<DataRef::Local>()->path));

    // One never fetched is held for the time limit at most.
    const std::string late = value_to_json_text(value_of_length(450'000, 'l'));
    auto l = table.store_output(store, CacheKey::hash_data(late), late);
    ASSERT_TRUE(l);
    EXPECT_FALSE(put(table, store, 800'000, 'v').result);
    *now += kOutputHoldLimit - 1s;
    EXPECT_FALSE(put(table, store, 800'000, 'v').result);
    *now += 1s;
    EXPECT_TRUE(put(table, store, 800'000, 'v').result);
    EXPECT_FALSE(fs::exists(l->get_if<DataRef::Local>()->path));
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
                            released.wait_for(60s);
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
