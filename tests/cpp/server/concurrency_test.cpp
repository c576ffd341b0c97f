#include <dirent.h>

#include <atomic>

#include <fstream>

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/log_capture.hpp"
#include "server_fixture.hpp"
#include "test_peer.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/protocol/stream_message.hpp"

namespace vorn::server::test {
namespace {

using namespace std::chrono_literals;

// An upload of the empty value under `key`, as "/upload" stores one.
StoreResult<DataRef> store_empty(UploadTable& table, const LocalDataStore& store, const CacheKey& key) {
    return table.store(store, key, value_to_json_text(Value::empty()), Value::empty());
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The worker's id and capabilities never change, so "/info" and a status
// request answer at once, with no pool thread parked on the worker's lock.
TEST(ServerConcurrency, HealthInfoAndStatusAnswerWhileTheWorkerIsHeldByALongPlan) {
    ServedWorker w({.blocking_threads = 1});
    std::unique_lock held(w.state().worker_mutex);  // a plan that does not end
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(http_get(w.port(), "/health").status, 200U);
        EXPECT_EQ(http_get(w.port(), "/info").status, 200U);
    }
    WsPeer peer(w.port());
    peer.send_text(R"({"type":"StatusRequest"})");
    EXPECT_TRUE(peer.read_text().starts_with(R"({"type":"Register")"));
    peer.send_text(R"({"type":"Ping"})");
    EXPECT_EQ(peer.read_text(), kPongAnswer);
}

TEST(ServerConcurrency, AStalledPeerDoesNotHoldUpOthers) {
    ServedWorker w({.io_threads = 1});
    // Half a request head, then silence; and a session that never reads the
    // answers to a stream of large frames.
    net::io_context ioc;
    beast::tcp_stream stalled(ioc);
    stalled.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), w.port()));
    net::write(stalled, net::buffer(std::string("GET /hea")));
    WsPeer silent(w.port());
    // A plan's id is repeated in its answer: 8 MiB to send back, more than
    // the socket buffers hold while nobody reads, so the session's write waits.
    CoordinatorToWorker plan{CoordinatorToWorker::AssignPlan{}};
    std::get<CoordinatorToWorker::AssignPlan>(plan.v).plan.plan_id = std::string(8 << 20, 'x');
    silent.send_text(plan.serialize());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(http_get(w.port(), "/health").status, 200U);
    WsPeer other(w.port());
    other.send_text(R"({"type":"Ping"})");
    EXPECT_EQ(other.read_text(), kPongAnswer);
}

TEST(ServerConcurrency, SixtyFourSessionsPingAtOnce) {
    ServedWorker w;
    constexpr int kSessions = 64;
    constexpr int kPings = 20;
    std::vector<std::future<int>> peers;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSessions; ++i) {
        peers.push_back(std::async(std::launch::async, [&] {
            WsPeer peer(w.port());
            int pongs = 0;
            for (int k = 0; k < kPings; ++k) {
                peer.send_text(R"({"type":"Ping"})");
                if (peer.read_text() == kPongAnswer) ++pongs;
            }
            peer.close();
            return pongs;
        }));
    }
    for (auto& p : peers) EXPECT_EQ(p.get(), kPings);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->open_connections() == 0; }));
}

TEST(ServerConcurrency, APeerThatLeavesMidUploadStoresNothingAndLeavesNoSession) {
    ServedWorker w;
    const auto threads_before = thread_count();
    for (int i = 0; i < 8; ++i) {
        net::io_context ioc;
        beast::tcp_stream stream(ioc);
        stream.expires_after(kWait);
        stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), w.port()));
        const std::string body = value_to_json_text(Value::tensor(std::vector<double>(1000, 1.0), {1000}));
        const std::string head =
            "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        net::write(stream, net::buffer(head + body.substr(0, body.size() / 2)));
        stream.socket().close();
    }
    EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->open_connections() == 0; }));
    EXPECT_EQ(w.stored_files(), 0U);
    EXPECT_EQ(thread_count(), threads_before);
}

TEST(ServerConcurrency, APeerThatLeavesMidFrameLeavesNoSession) {
    ServedWorker w;
    const auto threads_before = thread_count();
    {
        WsPeer peer(w.port());
        // The head of a masked text frame announcing 1000 bytes, then 10 of them.
        const unsigned char head[] = {0x81, 0xFE, 0x03, 0xE8, 1, 2, 3, 4};
        net::write(peer.socket(), net::buffer(head, sizeof head));
        net::write(peer.socket(), net::buffer(std::string(10, 'x')));
        peer.socket().close();
    }
    EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->open_connections() == 0; }));
    EXPECT_EQ(thread_count(), threads_before);
    // The server goes on.
    EXPECT_EQ(http_get(w.port(), "/health").status, 200U);
}

// Stream threads start as streams run: an idle worker holds its I/O and
// blocking threads (and a few of its own), not one per stream it may serve.
TEST(ServerConcurrency, AnIdleWorkerHoldsNoThreadForStreams) {
    const auto before = thread_count();
    ServedWorker w({.io_threads = 2, .blocking_threads = 4});
    EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->expiry_checks() >= 1; }));
    const auto started = thread_count() - before;
    std::cout << "[ figure ] an idle worker started " << started << " threads\n";
    EXPECT_LT(started, kMaxOpenStreams / 4);
    // A stream message runs on a stream thread, started for it.
    WsPeer peer(w.port());
    peer.send_binary(StreamMessage{StreamMessage::ChunkData{"nobody", 0, Value::empty()}}.to_msgpack());
    EXPECT_FALSE(peer.read_text().empty());
    EXPECT_EQ(thread_count() - before, started + 1);
}

// Uploads, large plan outputs and whatever an earlier process under the same
// worker id left in the store all expire an hour after they were last written.
TEST(ServerConcurrency, StoredValuesExpireAnHourAfterTheyWereLastWritten) {
    ServedWorker w({.expiry_interval = 5ms});
    auto two_more_checks = [&] {
        const auto seen = w.server->expiry_checks();
        return ServedWorker::eventually([&] { return w.server->expiry_checks() >= seen + 2; });
    };
    const std::string body = value_to_json_text(Value::json(wire::Json("payload")));
    const auto up = http_request(w.port(), http::verb::post, "/upload", body);
    ASSERT_EQ(up.status, 200U);
    const auto ref = "/download?ref=" + url_encode(up.body);
    const auto upload_file = w.store_dir() / CacheKey::hash_data(body).to_hex();
    ASSERT_TRUE(std::filesystem::exists(upload_file));

    // Short of the hour by more than any wait here: a slow machine cannot
    // age it past the hour before the checks.
    make_older(upload_file, 3500s);
    ASSERT_TRUE(two_more_checks());
    EXPECT_EQ(http_get(w.port(), ref).status, 200U);

    // A re-upload refreshes the time: an hour from now, not from the first.
    make_older(upload_file, 3601s);
    ASSERT_EQ(http_request(w.port(), http::verb::post, "/upload", body).status, 200U);
    ASSERT_TRUE(two_more_checks());
    EXPECT_EQ(http_get(w.port(), ref).status, 200U);

    // A plan's output large enough to go by reference.
    OutputDelivery output;
    {
        std::lock_guard lock(w.state().worker_mutex);
        output = *w.state().worker.wrap_output(Value::tensor(std::vector<double>(2'000'000, 0.125), {2'000'000}));
    }
    const auto* by_ref = std::get_if<OutputDelivery::Reference>(&output.v);
    ASSERT_NE(by_ref, nullptr);
    const std::filesystem::path output_file = by_ref->data_ref.get_if<DataRef::Local>()->path;
    ASSERT_TRUE(std::filesystem::exists(output_file));

    // Left by an earlier process: a value and a temporary file of a write
    // that never finished.
    const auto leftover = w.store_dir() / CacheKey::hash_data("earlier").to_hex();
    const auto leftover_tmp = w.store_dir() / ".leftover.tmp-1-1";
    std::ofstream(leftover) << "{}";
    std::ofstream(leftover_tmp) << "{";
    for (const auto& f : {upload_file, output_file, leftover, leftover_tmp}) make_older(f, 3601s);
    ASSERT_TRUE(two_more_checks());
    EXPECT_EQ(http_get(w.port(), ref).status, 404U);
    EXPECT_EQ(w.stored_files(), 0U);
}

// Library nodes idle past their time go at the store's checks, with no plan
// to trim them; a check while a plan holds the worker leaves them for the next.
TEST(ServerConcurrency, IdleLibraryNodesGoAtTheStoresChecksWithoutAPlan) {
    ServedWorker w({.expiry_interval = 5ms});
    auto now = std::make_shared<std::atomic<std::int64_t>>(0);
    {
        std::lock_guard lock(w.state().worker_mutex);
        w.state().worker.set_library_bound(LibraryBound{kLibraryMaxBytes, std::chrono::minutes(10), {}, [now] {
            return std::chrono::steady_clock::time_point{} + std::chrono::minutes(now->load());
        }});
        w.state().worker.library().set_state("idle", Value::tensor({1.0}, {1}));
    }
    auto held = [&] {
        std::lock_guard lock(w.state().worker_mutex);
        return w.state().worker.library().get_state("idle") != nullptr;
    };
    auto two_more_checks = [&] {
        const auto seen = w.server->expiry_checks();
        return ServedWorker::eventually([&] { return w.server->expiry_checks() >= seen + 2; });
    };
    ASSERT_TRUE(two_more_checks());
    EXPECT_TRUE(held());
    now->store(11);
    {
        std::lock_guard plan(w.state().worker_mutex);
        ASSERT_TRUE(two_more_checks());
        EXPECT_NE(w.state().worker.library().get_state("idle"), nullptr);
    }
    ASSERT_TRUE(two_more_checks());
    EXPECT_FALSE(held());
}

TEST(ServerConcurrency, TheFirstExpiryCheckRunsAtStart) {
    ServedWorker w;  // checks every five minutes
    EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->expiry_checks() == 1; }));
}

TEST(UploadTable, ExpiresOnlyFilesLastWrittenBeforeTheMaxAge) {
    TempDir dir;
    UploadTable table;
    LocalDataStore store(dir.path());
    const auto a = CacheKey::hash_data("a");
    const auto b = CacheKey::hash_data("b");
    ASSERT_TRUE(store_empty(table, store, a));
    ASSERT_TRUE(store_empty(table, store, b));
    make_older(store.path_for(a), 3601s);
    make_older(store.path_for(b), 3500s);
    // Links and directories are not the store's values: left alone.
    std::filesystem::create_directory(dir.path() / "sub");
    std::filesystem::create_symlink(store.path_for(a), dir.path() / "link");
    make_older(dir.path() / "sub", 7200s);
    EXPECT_EQ(table.expire(store), 1U);
    EXPECT_FALSE(std::filesystem::exists(store.path_for(a)));
    EXPECT_TRUE(std::filesystem::exists(store.path_for(b)));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "sub"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "link"));
    EXPECT_EQ(table.expire(store), 0U);
}

// The worker's store judges its directory at every check: a link put in its
// place is not followed, so the old files where it points are left alone.
TEST(UploadTable, ExpiryDoesNotFollowALinkInTheStoresPlace) {
    TempDir dir;
    host::test::LogCapture logs;
    Worker w("w1", Capabilities{}, dir.path());
    const LocalDataStore& store = *w.local_store();
    const auto elsewhere = dir.path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    const auto old_file = elsewhere / CacheKey::hash_data("a").to_hex();
    std::ofstream(old_file) << "{}";
    make_older(old_file, 7200s);
    std::filesystem::remove_all(store.base_dir());
    std::filesystem::create_directory_symlink(elsewhere, store.base_dir());
    UploadTable table;
    EXPECT_EQ(table.expire(store), 0U);
    EXPECT_TRUE(std::filesystem::exists(old_file));
    EXPECT_TRUE(logs.has(wire::LogLevel::Warn, "Expiry of stored values skipped: data store error: " +
                                                   store.base_dir().string() + " is a symbolic link"))
        << ::testing::PrintToString(logs.messages());
}

// The value an upload hands the store is read back once from memory (told
// apart here by keeping a value other than the file's), then from the file.
TEST(UploadTable, AnUploadsValueIsKeptForOneReadBack) {
    TempDir dir;
    UploadTable table;
    LocalDataStore store(dir.path(), {store::Durability::Unsynced, store::RecentValues::Limits{4, 1 << 20, 60s}});
    const auto key = CacheKey::hash_data("k");
    const Value in_file = Value::json(wire::Json("file"));
    const Value kept = Value::json(wire::Json("kept"));
    ASSERT_TRUE(table.store(store, key, value_to_json_text(in_file), kept));
    EXPECT_EQ(store.get(DataRef::cached(key)), kept);
    EXPECT_EQ(store.get(DataRef::cached(key)), in_file);
}

TEST(UploadTable, WritingAgainRefreshesTheFileTime) {
    TempDir dir;
    UploadTable table;
    LocalDataStore store(dir.path());
    const auto a = CacheKey::hash_data("a");
    ASSERT_TRUE(store_empty(table, store, a));
    make_older(store.path_for(a), 3601s);
    ASSERT_TRUE(store_empty(table, store, a));
    EXPECT_EQ(table.expire(store), 0U);
    EXPECT_TRUE(std::filesystem::exists(store.path_for(a)));
}

}  // namespace
}  // namespace vorn::server::test
