/*
 * Runs WsTransport against a scripted WebSocket server and checks both sides of the talk: what the
 * worker received and what the caller got back. A test makes an Exchange, passes worker(ex, reply)
 * to a WsTestServer, calls the transport, and then reads the two promises through read_request and
 * after_reply. The later tests cover peers that end the connection, outputs fetched by a second
 * HTTP request, and steps that cannot connect at all. The Exchange has to be declared before the
 * server, because the server's script writes into it by reference.
 */
#include "common/hang_deadline.hpp"
#include "vorn/client/ws_transport.hpp"

#include <gtest/gtest.h>

#include <future>

#include "client/ws_test_server.hpp"
#include "vorn/core/store/data_ref_wire.hpp"
#include "vorn/core/url_query.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/runtime/filter_library.hpp"

namespace vorn::client {
namespace {

using test::PlainWs;
using test::WsTestServer;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;

// Nothing here computes kOutput from kInput. The scripted worker sends it ready made, so a match
// shows that the value came through the exchange unchanged.
const Value kInput = Value::tensor({1.0, 2.0, 3.0}, {3});
const Value kOutput = Value::tensor({6.0}, {1});
const NodeValueMap kStates = {{"n1", Value::json(wire::Json(3))}};

// The plan id is deliberately foreign: requests carry an id that starts with "remote_", yet
// results built here are accepted. The tests thus also hold the transport to taking the first plan
// result on its own connection without matching ids.
std::string plan_result(PlanResult result) {
    return WorkerToCoordinator{WorkerToCoordinator::PlanResult{"w1", "some_other_plan", std::move(result)}}.serialize();
}

// One scripted exchange: what the worker sends back after the request, and
// what it saw.
struct Exchange {
    // A promise can be set once and hands out its future once, so one Exchange serves one run of
    // the script and one call each of read_request and after_reply. Loops make a new one per case.
    std::promise<std::string> request;
    std::promise<std::string> after_reply;  // "close frame" / "no close frame"
};

// Reads the request, then runs `reply`, then reports whether a close frame came.
WsTestServer::Script worker(Exchange& ex, std::function<void(PlainWs&)> reply) {
    // The reply is moved into the closure, which can then outlive the caller's argument, while ex
    // stays a reference to the test's local.
    return [&ex, reply = std::move(reply)](PlainWs& ws) {
        boost::beast::flat_buffer buffer;
        ws.read(buffer);
        // The request is published before the reply runs, so a test can still inspect it when the
        // reply ends the exchange with an error.
        ex.request.set_value(boost::beast::buffers_to_string(buffer.data()));
        reply(ws);
        ex.after_reply.set_value(test::read_until_close_frame(ws) ? "close frame" : "no close frame");
    };
}

std::function<void(PlainWs&)> texts(std::vector<std::string> frames) {
    // The closure owns the frames, as the server runs it after the caller's temporary list is
    // gone. Each string goes out as a message of its own, in list order.
    return [frames = std::move(frames)](PlainWs& ws) {
        for (const std::string& f : frames) ws.write(boost::asio::buffer(f));
    };
}

CoordinatorToWorker read_request(Exchange& ex) {
    auto f = ex.request.get_future();
    EXPECT_EQ(f.wait_for(test_support::kHangDeadline), std::future_status::ready);
    auto msg = CoordinatorToWorker::deserialize(f.get());
    EXPECT_TRUE(msg) << msg.error().message();
    // A request that does not parse has already failed the test; the default message only lets the
    // caller carry on to its own checks.
    return msg ? *msg : CoordinatorToWorker{};
}

std::string after_reply(Exchange& ex) {
    auto f = ex.after_reply.get_future();
    EXPECT_EQ(f.wait_for(test_support::kHangDeadline), std::future_status::ready);
    return f.get();
}

TEST(WsTransport, ExecuteSendsThePlanInlineAndTakesAnInlineResult) {
    Exchange ex;
    // Three frames go out and only the last is an answer. The JSON object without a result and the
    // text that is no JSON must both be passed over without ending the wait.
    WsTestServer server(worker(ex, texts({R"({"status":"queued"})", "not json",
                                          plan_result(PlanResult::success(OutputDelivery::inline_value(kOutput), 7,
                                                                          kStates))})));
    WsTransport transport(server.url(), std::string("a&b"));
    const FilterLibrary library;
    const Value labels = Value::tensor({1.0}, {1});
    auto run = transport.execute(ExecutionPlan::execute("n1"), library, kInput, &labels, false);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->output, kOutput);
    EXPECT_EQ(run->states, kStates);

    const CoordinatorToWorker sent = read_request(ex);
    ASSERT_TRUE(sent.is<CoordinatorToWorker::AssignPlan>());
    const SerializedPlan& plan = sent.as<CoordinatorToWorker::AssignPlan>().plan;
    // Only the prefix is checked, since the rest of the id is left to the transport.
    EXPECT_TRUE(plan.plan_id.starts_with("remote_")) << plan.plan_id;
    EXPECT_EQ(plan.plan, ExecutionPlan::execute("n1"));
    EXPECT_EQ(plan.input, InputSource::inline_value(kInput));
    EXPECT_TRUE(plan.filters.empty());
    EXPECT_EQ(plan.mode, ExecutionMode::forward());  // labels without the fit flag stay home
    EXPECT_EQ(plan.metadata, wire::Json(wire::JsonObject{}));
    EXPECT_EQ(after_reply(ex), "close frame");
    // A bare "&" would start another query parameter and cut the token to "a", so it has to arrive
    // as %26.
    EXPECT_EQ(server.targets(), std::vector<std::string>{"/ws?token=a%26b"});
}

TEST(WsTransport, FitWithoutLabelsSendsNullLabelsAndBatchSize) {
    Exchange ex;
    WsTestServer server(
        worker(ex, texts({plan_result(PlanResult::success(OutputDelivery::inline_value(kOutput), 0))})));
    WsTransport transport(server.url(), std::nullopt);
    const FilterLibrary library;
    // The null labels pointer with the flag set still gives fit mode, with neither labels nor a
    // batch size, and does not fall back to forward.
    ASSERT_TRUE(transport.execute(ExecutionPlan::execute("n1"), library, kInput, nullptr, true));
    const CoordinatorToWorker sent = read_request(ex);
    EXPECT_EQ(sent.as<CoordinatorToWorker::AssignPlan>().plan.mode, ExecutionMode::fit(std::nullopt, std::nullopt));
    // Without a token the target has no query part at all, not an empty token parameter.
    EXPECT_EQ(server.targets(), std::vector<std::string>{"/ws"});
}

TEST(WsTransport, ExecuteNodeSendsTheEmptyValueWithoutAnInput) {
    Exchange ex;
    WsTestServer server(
        worker(ex, texts({plan_result(PlanResult::success(OutputDelivery::inline_value(kOutput), 0, kStates))})));
    WsTransport transport(server.url(), std::nullopt);
    // The reply carries states as well, but this call hands back the output value alone.
    auto out = transport.execute_node("n9", nullptr);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, kOutput);
    const CoordinatorToWorker sent = read_request(ex);
    const SerializedPlan& plan = sent.as<CoordinatorToWorker::AssignPlan>().plan;
    EXPECT_EQ(plan.plan, ExecutionPlan::execute("n9"));
    // A null input pointer is sent as an explicit inline empty value, so the plan still has an
    // input source.
    EXPECT_EQ(plan.input, InputSource::inline_value(Value::empty()));
}

TEST(WsTransport, EndsTheWaitOnEveryAnswerThatIsNoResult) {
    // A well-formed worker message of the wrong kind: it ends the wait, but as an error that names
    // what came instead.
    const std::string state_result =
        WorkerToCoordinator{WorkerToCoordinator::StateResult{"w1", "", kStates}}.serialize();
    struct Case {
        const char* name;
        std::function<void(PlainWs&)> reply;
        std::string expected;  // the whole text, or its start when it ends in "..."
        const char* after;
    };
    // The last column tells the endings apart. After a complete worker message, even a failed or
    // unexpected one, the transport says goodbye with a close frame; after a refusal or a binary
    // frame it leaves without one.
    const Case cases[] = {
        {"failed plan", texts({plan_result(PlanResult::failed("boom", 3))}), "remote: boom", "close frame"},
        {"refusal", texts({R"({"error":"invalid message: missing field `type`"})"}),
         "remote: invalid message: missing field `type`", "no close frame"},
        {"refusal after noise", texts({"[1]", std::string(kStateNotImplementedAnswer)}),
         "remote: get_state/set_state/get_gradients/apply_gradients not yet implemented for SubprocessFilter",
         "no close frame"},
        {"another message", texts({state_result}), "expected PlanResult, got: StateResult { worker_id: \"w1\"...",
         "close frame"},
        // Signs of life, never an answer: the wait goes on to the reply.
        {"pings and pongs before it",
         [](PlainWs& ws) {
             ws.ping("x");
             ws.pong("y");
             ws.pong("");
             texts({plan_result(PlanResult::failed("boom", 3))})(ws);
         },
         "remote: boom", "close frame"},
        {"binary",
         [](PlainWs& ws) {
             // The stream writes text by default, so it is switched to binary first. The length 2
             // is given because a string built from the literal alone would stop at the zero byte.
             ws.binary(true);
             ws.write(boost::asio::buffer(std::string("\x91\x00", 2)));
         },
         "worker closed without response", "no close frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange ex;
        WsTestServer server(worker(ex, c.reply));
        WsTransport transport(server.url(), std::nullopt);
        const FilterLibrary library;
        auto run = transport.execute(ExecutionPlan::execute("n1"), library, kInput, nullptr, false);
        ASSERT_FALSE(run);
        const std::string text = run.error().message();
        // Drops the three dots and compares the rest as a prefix, so the expected text for the
        // state result ends right after the quoted w1 and the remaining fields may print in
        // whatever way they do.
        if (c.expected.ends_with("...")) {
            EXPECT_TRUE(text.starts_with(c.expected.substr(0, c.expected.size() - 3))) << text;
        } else {
            EXPECT_EQ(text, c.expected);
        }
        EXPECT_EQ(after_reply(ex), c.after);
    }
}

TEST(WsTransport, PeerClosingOrDroppingWithoutAnAnswerIsNoResponse) {
    // Two ways to end without an answer: a WebSocket close handshake, and a socket closed
    // underneath with no close frame. The caller must see the same message for both.
    const std::function<void(PlainWs&)> endings[] = {
        [](PlainWs& ws) { ws.close(websocket::close_code::normal); },
        [](PlainWs& ws) {
            // Taking the error code keeps a failing close from throwing inside the server's
            // script.
            boost::beast::error_code ignored;
            boost::beast::get_lowest_layer(ws).close(ignored);
        },
    };
    for (const auto& end : endings) {
        WsTestServer server([&end](PlainWs& ws) {
            boost::beast::flat_buffer buffer;
            // The request is consumed first, so the ending falls into the wait for the reply and
            // not into the sending.
            ws.read(buffer);
            end(ws);
        });
        WsTransport transport(server.url(), std::nullopt);
        auto state = transport.get_state({"a"});
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error().message(), "worker closed without response");
    }
}

TEST(WsTransport, StateAndGradientOperations) {
    const std::string state_result =
        WorkerToCoordinator{WorkerToCoordinator::StateResult{"w1", "p", kStates}}.serialize();
    const std::string gradients_result =
        WorkerToCoordinator{WorkerToCoordinator::GradientsResult{"w1", "p", kStates}}.serialize();
    // A failed plan result, used below as the reply to set_state and apply_gradients. Both still
    // report success, so for them a worker message is an acknowledgement whatever its content.
    const std::string any = plan_result(PlanResult::failed("x", 0));
    {
        Exchange ex;
        WsTestServer server(worker(ex, texts({state_result})));
        // The transport is a temporary that is gone after this statement, so the states compared
        // below must belong to the result.
        auto states = WsTransport(server.url(), std::nullopt).get_state({"b", "a"});
        ASSERT_TRUE(states) << states.error().message();
        EXPECT_EQ(*states, kStates);
        EXPECT_EQ(read_request(ex), (CoordinatorToWorker{CoordinatorToWorker::GetState{"", {"b", "a"}}}));
    }
    {
        Exchange ex;
        WsTestServer server(worker(ex, texts({gradients_result})));
        auto grads = WsTransport(server.url(), std::nullopt).get_gradients({"a"});
        ASSERT_TRUE(grads) << grads.error().message();
        EXPECT_EQ(*grads, kStates);
    }
    {
        Exchange ex;
        WsTestServer server(worker(ex, texts({gradients_result})));
        // Gradients hold the same kind of map as states, but the message kind decides: the reply
        // is refused and not read as states.
        auto states = WsTransport(server.url(), std::nullopt).get_state({"a"});
        ASSERT_FALSE(states);
        EXPECT_TRUE(states.error().message().starts_with("expected StateResult, got: GradientsResult {"));
    }
    {
        Exchange ex;
        WsTestServer server(worker(ex, texts({any})));
        EXPECT_TRUE(WsTransport(server.url(), std::nullopt).set_state(kStates));
        EXPECT_EQ(read_request(ex), (CoordinatorToWorker{CoordinatorToWorker::SetState{"", kStates}}));
    }
    {
        Exchange ex;
        WsTestServer server(worker(ex, texts({any})));
        EXPECT_TRUE(WsTransport(server.url(), std::nullopt).apply_gradients(kStates));
        EXPECT_EQ(read_request(ex), (CoordinatorToWorker{CoordinatorToWorker::ApplyGradients{"", kStates}}));
    }
}

TEST(WsTransport, FetchesAReferencedOutputFromTheSameWorker) {
    const DataRef ref = DataRef::local("/work/out 1.json");
    // The blank in the path and the "#" in the token both need encoding. The reference comes first
    // in the query and the token second.
    const std::string expected_target =
        "/download?ref=" + form_encode(data_ref_to_json_text(ref)) + "&token=t%23k";
    struct Case {
        http::status status;
        std::string body;
        std::string error;  // empty: success
    };
    const Case cases[] = {
        {http::status::ok, value_to_json_text(kOutput), ""},
        // The status is not examined; the body decides.
        {http::status::not_found, value_to_json_text(kOutput), ""},
        {http::status::not_found, "", "deserialize: "},
        {http::status::ok, "\x91\x00", "deserialize: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Exchange ex;
        WsTestServer server(
            worker(ex, texts({plan_result(PlanResult::success(OutputDelivery::reference(ref), 0, kStates))})), 2,
            nullptr, [&c](test::Upgrade& u) {
                // Only the download is answered with a plain HTTP status and body; the WebSocket
                // request passes this hook untouched and reaches the script.
                if (u.target.starts_with("/download")) {
                    u.refuse_with = c.status;
                    u.body = c.body;
                }
            });
        WsTransport transport(server.url(), std::string("t#k"));
        const FilterLibrary library;
        auto run = transport.execute(ExecutionPlan::execute("n1"), library, kInput, nullptr, false);
        if (c.error.empty()) {
            ASSERT_TRUE(run) << run.error().message();
            EXPECT_EQ(run->output, kOutput);
            // The two halves come by different ways: the output from the download, the states from
            // the plan result on the WebSocket.
            EXPECT_EQ(run->states, kStates);
        } else {
            ASSERT_FALSE(run);
            EXPECT_TRUE(run.error().message().starts_with(c.error)) << run.error().message();
        }
        const auto targets = server.targets();
        // One connection for the plan and one for the download, in that order; the ASSERT guards
        // the two index accesses below.
        ASSERT_EQ(targets.size(), 2u);
        // Encoded like every query value: the "#" reaches the worker.
        EXPECT_EQ(targets[0], "/ws?token=t%23k");
        EXPECT_EQ(targets[1], expected_target);
    }
}

TEST(WsTransport, ConnectFailuresAndUnreachableDownloadsNameTheStep) {
    WsTransport http_address("http://127.0.0.1:1", std::string("zq-secret"));
    auto state = http_address.get_state({});
    ASSERT_FALSE(state);
    EXPECT_TRUE(state.error().message().starts_with("WS connect: ")) << state.error().message();
    // The token travels in the request target, so an error text that quoted the target would
    // reveal it. The same is checked for the download below.
    EXPECT_EQ(state.error().message().find("zq-secret"), std::string::npos);

    unsigned short closed_port = 0;
    {
        boost::asio::io_context ioc;
        // Port 0 lets the system pick a free port. The number is read while the acceptor is open,
        // and the end of the block closes it, so nothing listens there when the transport
        // connects.
        boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closed_port = a.local_endpoint().port();
    }
    WsTransport gone("ws://127.0.0.1:" + std::to_string(closed_port), std::string("zq-secret"));
    // Called without a plan before it, so the failure can only come from the download step, and
    // its prefix says so.
    auto value = gone.resolve_output(OutputDelivery::reference(DataRef::local("/x")));
    ASSERT_FALSE(value);
    EXPECT_TRUE(value.error().message().starts_with("HTTP download: ")) << value.error().message();
    EXPECT_EQ(value.error().message().find("zq-secret"), std::string::npos);
}

}  // namespace
}  // namespace vorn::client
