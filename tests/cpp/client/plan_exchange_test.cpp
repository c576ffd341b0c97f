#include "common/hang_deadline.hpp"
#include "vorn/client/plan_exchange.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>

#include "client/http_test_server.hpp"
#include "client/ws_test_server.hpp"
#include "vorn/client/refusal.hpp"
#include "vorn/core/store/data_ref_wire.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/protocol/worker_to_coordinator.hpp"
#include "vorn/store/local_data_store.hpp"

namespace vorn::client {
namespace {

using test::PlainWs;
using test::WsTestServer;
namespace websocket = boost::beast::websocket;

const Value kOutput = Value::tensor({6.0}, {1});
const std::map<std::string, Value> kStates = {{"n1", Value::json(wire::Json(3))}};

SerializedPlan sample_plan() {
    SerializedPlan plan;
    plan.plan_id = "remote_plan_1";
    plan.plan = ExecutionPlan::execute("n1");
    plan.input = InputSource::inline_value(Value::tensor({1.0}, {1}));
    return plan;
}

std::string plan_result(PlanResult result, std::string plan_id = "another_plan") {
    return WorkerToCoordinator{WorkerToCoordinator::PlanResult{"w", std::move(plan_id), std::move(result)}}
        .serialize();
}

// Reads the request, sends `frames` (text, or binary when prefixed with "b:"),
// then reports whether the client sent a close frame.
WsTestServer::Script worker(std::vector<std::string> frames, std::promise<std::string>& request,
                            std::promise<bool>& closed_politely) {
    return [frames = std::move(frames), &request, &closed_politely](PlainWs& ws) {
        boost::beast::flat_buffer buffer;
        ws.read(buffer);
        request.set_value(boost::beast::buffers_to_string(buffer.data()));
        for (const std::string& f : frames) {
            const bool binary = f.starts_with("b:");
            ws.binary(binary);
            ws.write(boost::asio::buffer(binary ? f.substr(2) : f));
        }
        closed_politely.set_value(test::read_until_close_frame(ws));
    };
}

TEST(PlanExchange, WaitsForTheFirstPlanResultWhateverItsPlanId) {
    const std::string heartbeat = WorkerToCoordinator{WorkerToCoordinator::Heartbeat{}}.serialize();
    std::promise<std::string> request;
    std::promise<bool> polite;
    WsTestServer server(worker({R"({"status": "cancel_not_implemented"})", heartbeat, "][",
                                plan_result(PlanResult::success(OutputDelivery::inline_value(kOutput), 4, kStates))},
                               request, polite));
    const WorkerEntry entry{server.url(), "tk", {}};
    auto run = run_plan_on_worker(entry, sample_plan());
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->output, kOutput);
    EXPECT_EQ(run->states, kStates);
    auto sent = CoordinatorToWorker::deserialize(request.get_future().get());
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, (CoordinatorToWorker{CoordinatorToWorker::AssignPlan{sample_plan()}}));
    EXPECT_TRUE(polite.get_future().get());
    EXPECT_EQ(server.targets(), std::vector<std::string>{"/ws?token=tk"});
}

// A worker refuses a message it cannot take by closing with 1009 and a
// reason (one too large for its free memory, say): the fixed text stays the
// start of the error and the reason follows it, tokens masked.
TEST(PlanExchange, EndsTheWaitOnFailuresRefusalsAndAnythingButText) {
    const std::string memory_reason = "message too large for the worker's free memory: it needs 10485760 bytes, "
                                      "4096 are free";
    struct Case {
        std::vector<std::string> frames;
        std::string error;
        bool polite;
        // Set: no frames; the worker closes with this instead of answering.
        std::optional<websocket::close_reason> close = std::nullopt;
    };
    const Case cases[] = {
        {{plan_result(PlanResult::failed("no filter for n1", 2))}, "remote: no filter for n1", true},
        {{R"({"error":"invalid message: expected value at line 1 column 1"})"},
         "remote: invalid message: expected value at line 1 column 1", false},
        {{"b:\x01"}, "worker closed without result", false},
        {{}, "worker closed without result", false, websocket::close_reason(websocket::close_code::going_away)},
        {{},
         "worker closed without result: " + memory_reason,
         false,
         websocket::close_reason(websocket::close_code::too_big, memory_reason)},
        {{},
         "worker closed without result: refused for ***",
         false,
         websocket::close_reason(websocket::close_code::policy_error, "refused for k9-long-secret")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::promise<std::string> request;
        std::promise<bool> polite;
        WsTestServer::Script script = worker(c.frames, request, polite);
        if (c.close) {
            script = [&request, &c](PlainWs& ws) {
                boost::beast::flat_buffer buffer;
                ws.read(buffer);
                request.set_value("");
                ws.close(*c.close);
            };
            polite.set_value(false);
        }
        WsTestServer server(script);
        auto run = run_plan_on_worker(WorkerEntry{server.url(), "k9-long-secret", {}}, sample_plan());
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().message(), c.error);
        EXPECT_EQ(polite.get_future().get(), c.polite);
    }
}

// A plan too large for the worker's memory is refused at the head of one of
// its frames, while the client is still writing it; the write then fails of
// its own (cancelled by the worker's close). The error is what a refusal of
// the whole message gives: the worker's reason, not the write's failure.
TEST(PlanExchange, ARefusalWhileThePlanIsStillGoingOutGivesTheWorkersReason) {
    const std::string reason =
        "message too large for the worker's memory: it needs 90000000 bytes, at most 1048576 are ever free";
    SerializedPlan plan = sample_plan();
    // 2^22 numbers: a message of some 16 MB, far more than the connection's
    // buffers hold, so the close comes while it is written.
    plan.input = InputSource::inline_value(Value::tensor(std::vector<double>(1 << 22, 0.5), {1 << 22}));
    WsTestServer server([&reason](PlainWs& ws) {
        boost::beast::flat_buffer buffer;
        ws.read_some(buffer, 4096);
        ws.close(websocket::close_reason(websocket::close_code::too_big, reason));
    });
    auto run = run_plan_on_worker(WorkerEntry{server.url(), "k9-long-secret", {}}, plan);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "worker closed without result: " + reason);
}

// The worker's texts are its own but for tokens: a URL's token value and the
// client's own token (a filter's error may quote it) are masked, as given or
// encoded; a short token only as a whole word, never its letters elsewhere
// ("t" in "variant").
TEST(PlanExchange, WorkerTextsKeepTheirWordsAndLoseTokens) {
    const std::string secret = "k9-long-secret";
    struct Case {
        std::string token;
        std::string frame;
        std::string text;
    };
    const Case cases[] = {
        {"t", plan_result(PlanResult::failed("unknown variant `x` at ws://h/ws?token=t", 0)),
         "remote: unknown variant `x` at ws://h/ws?token=***"},
        {"t", R"({"error":"invalid message: unknown variant `ts`"})", "remote: invalid message: unknown variant `ts`"},
        {secret, plan_result(PlanResult::failed("ValueError: bad key k9-long-secret, k9%2Dlong%2Dsecret", 0)),
         "remote: ValueError: bad key ***, ***"},
        {secret, R"({"error":"no such key: k9-long-secretive"})", "remote: no such key: ***ive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        std::promise<std::string> request;
        std::promise<bool> polite;
        WsTestServer server(worker({c.frame}, request, polite));
        auto run = run_plan_on_worker(WorkerEntry{server.url(), c.token, {}}, sample_plan());
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().message(), c.text);
    }
}

// A reply past the client's message limit is a failure saying so, not a
// closed connection; texts that copy a long reply keep its first 4 KiB.
TEST(PlanExchange, LargeRepliesAreReportedAsTooLargeAndLongTextsAreCut) {
    const std::string long_error(10000, 'e');
    struct Case {
        const char* name;
        std::string frame;
        std::string error;
    };
    const Case cases[] = {
        {"a result above the message limit", plan_result(PlanResult::failed(std::string(3000, 'x'), 0)),
         "remote: result too large: this client takes at most 2048 bytes per message and 16777216 bytes per "
         "frame"},
        {"a long failure", plan_result(PlanResult::failed(long_error.substr(0, 1900), 0)),
         "remote: " + long_error.substr(0, 1900)},
        {"a long refusal", R"({"error":")" + std::string(1990, 'r') + R"("})", "remote: " + std::string(1990, 'r')},
    };
    WorkerCallOptions small;
    small.ws.message_limit = 2048;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<std::string> request;
        std::promise<bool> polite;
        WsTestServer server(worker({c.frame}, request, polite));
        auto run = run_plan_on_worker(WorkerEntry{server.url(), std::nullopt, {}}, sample_plan(), small);
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().message(), c.error);
    }
    // Cut at 4096 bytes, never inside a character.
    std::promise<std::string> request;
    std::promise<bool> polite;
    WsTestServer server(worker({plan_result(PlanResult::failed(long_error, 0))}, request, polite));
    auto run = run_plan_on_worker(WorkerEntry{server.url(), std::nullopt, {}}, sample_plan());
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "remote: " + long_error.substr(0, 4096) + " ... (10000 bytes in all)");
    EXPECT_EQ(reply_excerpt("a" + std::string(4094, 'e') + "\xc3\xa9\xc3\xa9"),
              "a" + std::string(4094, 'e') + " ... (4099 bytes in all)");
}

// Ctrl-C while the worker works: the connection is dropped and the call ends
// at once with "interrupted".
TEST(PlanExchange, AnInterruptEndsTheWaitForTheResult) {
    std::promise<void> gone;
    std::atomic<bool> plan_arrived{false};
    WsTestServer server([&gone, &plan_arrived](PlainWs& ws) {
        boost::beast::flat_buffer buffer;
        boost::beast::error_code ec;
        ws.read(buffer, ec);
        plan_arrived = true;
        while (!ec) ws.read(buffer, ec);
        gone.set_value();
    });
    // Ctrl-C comes once the worker has the plan, however long that took.
    std::optional<std::chrono::steady_clock::time_point> stopped;
    WorkerCallOptions options;
    options.ws.interrupted = [&] {
        if (!plan_arrived) return false;
        if (!stopped) stopped = std::chrono::steady_clock::now();
        return true;
    };
    auto run = run_plan_on_worker(WorkerEntry{server.url(), std::nullopt, {}}, sample_plan(), options);
    const auto end = std::chrono::steady_clock::now();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "interrupted");
    // At once rather than after a result that never comes: a bound against
    // a hang, measured from the interrupt.
    ASSERT_TRUE(stopped);
    EXPECT_LT(end - *stopped, std::chrono::seconds(10));
    EXPECT_EQ(gone.get_future().wait_for(test_support::kHangDeadline), std::future_status::ready);
}

TEST(PlanExchange, AddressWithoutAWebSocketSchemeFailsToConnect) {
    auto run = run_plan_on_worker(WorkerEntry{"http://127.0.0.1:1", std::nullopt, {}}, sample_plan());
    ASSERT_FALSE(run);
    EXPECT_TRUE(run.error().message().starts_with("WS connect: ")) << run.error().message();
}

// A JSON value whose compact text is exactly `bytes` long.
Value json_of_length(std::size_t bytes) {
    const std::size_t frame = value_to_json_text(Value::json(wire::Json(std::string()))).size();
    return Value::json(wire::Json(std::string(bytes - frame, 'x')));
}

TEST(PrepareInput, UploadsFromTenMebibytesOnAndKeepsSmallerInputsInline) {
    const DataRef uploaded = DataRef::local("/uploads/abc");
    test::HttpTestServer server(
        [&](const test::SeenRequest&) { return test::CannedResponse{200, data_ref_to_json_text(uploaded)}; });
    const WorkerEntry entry{server.base("ws"), "tk", {}};

    const Value below = json_of_length(kInlineLimitBytes - 1);
    ASSERT_EQ(value_to_json_text(below).size(), kInlineLimitBytes - 1);
    auto inline_source = prepare_input(below, nullptr, entry);
    ASSERT_TRUE(inline_source);
    EXPECT_EQ(*inline_source, InputSource::inline_value(below));
    EXPECT_TRUE(server.requests().empty());

    const Value at = json_of_length(kInlineLimitBytes);
    auto reference = prepare_input(at, nullptr, entry);
    ASSERT_TRUE(reference) << reference.error().message();
    EXPECT_EQ(*reference, InputSource::reference(uploaded));
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/upload?token=tk");
    EXPECT_EQ(seen[0].body.size(), kInlineLimitBytes);
}

TEST(PrepareInput, PutsEveryInputIntoTheDataStore) {
    const auto dir = std::filesystem::temp_directory_path() / ("vorn-prepare-input-" + std::to_string(::getpid()));
    const LocalDataStore store(dir);
    const Value one = Value::tensor({1.0}, {1});
    auto source = prepare_input(one, &store, WorkerEntry{"ws://127.0.0.1:1", std::nullopt, {}});
    ASSERT_TRUE(source) << source.error().message();
    const auto* ref = std::get_if<InputSource::Reference>(&source->v);
    ASSERT_NE(ref, nullptr);
    const std::string name = CacheKey::hash_data(value_to_json_text(one)).to_hex();
    EXPECT_EQ(ref->data_ref, DataRef::local((dir / name).string()));
    auto back = store.get(ref->data_ref);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, one);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorn::client
