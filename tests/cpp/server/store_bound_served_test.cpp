// The store's bound through a served worker: an upload or an output the disk
// has no room for is refused with the reason, a plan (running or queued) or
// a stream holds the value it reads, and holds that end on their own make
// an upload wait, not fail. Most cases bound the store by a simulated file
// system of a megabyte; the last ones mount a real small one where the test
// may.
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
#include "small_file_system.hpp"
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
