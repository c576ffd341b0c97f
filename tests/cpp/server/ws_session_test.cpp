#include <gtest/gtest.h>

#include <mutex>

#include "common/hang_deadline.hpp"
#include "python_support.hpp"
#include "server_fixture.hpp"
#include "server_test_support.hpp"
#include "test_peer.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/protocol/stream_message.hpp"
#include "vorn/protocol/worker_to_coordinator.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/msgpack_writer.hpp"
#include "vorn/wire/utf8.hpp"

namespace vorn::server::test {
namespace {

constexpr auto kQuiet = std::chrono::milliseconds(200);

TEST(WsSession, AnswersEachControlMessageWithItsFixedReply) {
    ServedWorker w;
    WsPeer peer(w.port());
    EXPECT_EQ(peer.handshake_response().result_int(), 101U);
    struct Case {
        std::string message;
        std::string_view reply;
    };
    const Case cases[] = {
        {R"({"type":"Ping"})", R"({"type":"Pong"})"},
        {R"({"type":"CancelPlan","plan_id":"p"})", R"({"status": "cancel_not_implemented"})"},
        {R"({"type":"GetState","plan_id":"","node_ids":["a"]})", kStateNotImplementedAnswer},
        {R"({"type":"SetState","plan_id":"","states":{}})", kStateNotImplementedAnswer},
        {R"({"type":"GetGradients","plan_id":"","node_ids":[]})", kStateNotImplementedAnswer},
        {R"({"type":"ApplyGradients","plan_id":"","gradients":{}})", kStateNotImplementedAnswer},
        {R"(["Ping"])", R"({"type":"Pong"})"},
    };
    for (const auto& c : cases) {
        peer.send_text(c.message);
        EXPECT_EQ(peer.read_text(), c.reply) << c.message;
    }
}

TEST(WsSession, RegisteredGetsNoAnswerAndTheNextMessageIsHandled) {
    ServedWorker w;
    WsPeer peer(w.port());
    peer.send_text(R"({"type":"Registered","worker_id":"w"})");
    peer.send_text(R"({"type":"Ping"})");
    EXPECT_EQ(peer.read_text(), R"({"type":"Pong"})");
}

TEST(WsSession, BackToBackFramesAreAnsweredInOrder) {
    ServedWorker w;
    WsPeer peer(w.port());
    // A blocking message between two quick ones keeps its place.
    peer.send_text(R"({"type":"CancelPlan","plan_id":"p"})");
    peer.send_text(R"({"type":"StatusRequest"})");
    peer.send_text(R"({"type":"Ping"})");
    EXPECT_EQ(peer.read_text(), kCancelNotImplementedAnswer);
    EXPECT_TRUE(peer.read_text().starts_with(R"({"type":"Register")"));
    EXPECT_EQ(peer.read_text(), kPongAnswer);
}

TEST(WsSession, StatusRequestAnswersTheRegisterMessageInDeclarationOrder) {
    ServedWorker w;
    WsPeer peer(w.port());
    peer.send_text(R"({"type":"StatusRequest"})");
    EXPECT_EQ(peer.read_text(),
              R"({"type":"Register","worker_id":"w-test","capabilities":{"cpu_cores":2,)"
              R"("ram_bytes":1099511627776,"gpus":[],"python_envs":[],"tags":["cpu","test"]}})");
}

TEST(WsSession, UnreadableTextGetsAnInvalidMessageReplyThatIsValidJson) {
    ServedWorker w;
    WsPeer peer(w.port());
    const std::string frames[] = {
        "not json",
        R"({"type":"Foo"})",
        R"({"type":"CancelPlan","plan_id":5})",
        R"({"type":"CancelPlan","plan_id":"a\"b"} x)",
        R"({"type":"Register","worker_id":"w","capabilities":{}})",
        std::string("{\"type\":\"Shutdown\",\"reason\":\"\x01\"}"),
        "\"a string \\\" with a quote\"",
    };
    for (const auto& f : frames) {
        peer.send_text(f);
        const auto reply = peer.read_text();
        auto expected_error = CoordinatorToWorker::deserialize(f);
        ASSERT_FALSE(expected_error) << f;
        EXPECT_EQ(reply, invalid_message_answer(expected_error.error().message())) << f;
        // Whatever the reader's text holds, the reply parses as one JSON object.
        auto doc = wire::parse_json(reply);
        ASSERT_TRUE(doc) << reply;
        ASSERT_TRUE(doc->is_object());
        EXPECT_EQ(doc->get("error")->as_string(), "invalid message: " + expected_error.error().message());
    }
    peer.send_text(R"({"type":"Ping"})");
    EXPECT_EQ(peer.read_text(), kPongAnswer);
}

TEST(WsSession, BinaryFramesThatAreNoStreamMessageGetNoAnswer) {
    const testing::LogCapture log;
    ServedWorker w;
    WsPeer peer(w.port());
    peer.send_binary(std::string("\x93\xff\x00garbage", 10));
    peer.send_binary(std::string());
    // Decoded, but nothing to answer (a stream nobody began).
    peer.send_binary(StreamMessage{StreamMessage::StreamEnd{"never"}}.to_msgpack());
    peer.send_text(R"({"type":"Ping"})");
    auto f = peer.read();
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->binary);
    EXPECT_EQ(f->data, kPongAnswer);
    // Each undecodable one is logged, with the reader's reason.
    std::vector<std::string> dropped;
    for (const std::string& line : log.lines())
        if (line.starts_with("warn: Binary frame dropped: no stream message (")) dropped.push_back(line);
    ASSERT_EQ(dropped.size(), 2U);
    EXPECT_TRUE(dropped[0].starts_with("warn: Binary frame dropped: no stream message (10 bytes): ")) << dropped[0];
    EXPECT_TRUE(dropped[1].starts_with("warn: Binary frame dropped: no stream message (0 bytes): ")) << dropped[1];
}

// A stream request that names its stream but cannot be read (a tensor with
// a negative dimension, in either form a peer may write) fails its stream
// with the reader's text, as a chunk whose filter fails does: the stream is
// never answered as a success that lacks the chunk.
TEST(WsSession, AStreamRequestThatCannotBeReadFailsItsStream) {
    ServedWorker w;
    {
        // The served worker's expiry trims the library on its own threads.
        std::lock_guard lock(w.state().worker_mutex);
        w.state().worker.library().register_filter("a", testing::adder(1));
    }
    WsPeer peer(w.port());
    // [values, [-1, 2]]: no sender of ours writes a negative dimension.
    const auto bad_tensor = [](wire::MsgPackWriter& m) {
        m.str("Tensor");
        m.array_header(2);
        m.array_header(2);
        m.f64(1.0);
        m.f64(2.0);
        m.array_header(2);
        m.sint(-1);
        m.uint(2);
    };
    wire::MsgPackWriter as_array;
    as_array.array_header(4);
    as_array.str("ChunkData");
    as_array.str("s");
    as_array.uint(1);
    as_array.array_header(2);
    bad_tensor(as_array);
    wire::MsgPackWriter as_map;
    as_map.map_header(4);
    as_map.str("value");
    as_map.array_header(2);
    bad_tensor(as_map);
    as_map.str("stream_id");
    as_map.str("s");
    as_map.str("type");
    as_map.str("ChunkData");
    as_map.str("chunk_index");
    as_map.uint(2);
    peer.send_binary(
        StreamMessage{StreamMessage::StreamBegin{"s", "s", std::nullopt, Box<SerializedPlan>(testing::chain_plan({"a"}))}}
            .to_msgpack());
    peer.send_binary(StreamMessage{StreamMessage::ChunkData{"s", 0, Value::tensor({1.0, 2.0}, {1, 2})}}.to_msgpack());
    peer.send_binary(as_array.bytes());
    peer.send_binary(as_map.bytes());
    peer.send_binary(StreamMessage{StreamMessage::StreamEnd{"s"}}.to_msgpack());
    const auto answer = [&]() -> StreamMessage {
        auto f = peer.read();
        if (!f || !f->binary) return StreamMessage{StreamMessage::StreamEnd{"no binary answer"}};
        auto m = StreamMessage::deserialize({reinterpret_cast<const std::uint8_t*>(f->data.data()), f->data.size()});
        return m ? *m : StreamMessage{StreamMessage::StreamEnd{"unreadable answer"}};
    };
    EXPECT_EQ(answer(), (StreamMessage{StreamMessage::ChunkResult{"s", 0, Value::tensor({2.0, 3.0}, {1, 2})}}));
    for (const char* index : {"1", "2"}) {
        SCOPED_TRACE(index);
        const StreamMessage failed = answer();
        ASSERT_TRUE(failed.is<StreamMessage::StreamComplete>());
        EXPECT_EQ(failed.as<StreamMessage::StreamComplete>().stream_id, "s");
        const PlanResult& result = failed.as<StreamMessage::StreamComplete>().result;
        ASSERT_FALSE(result.is_success());
        EXPECT_EQ(result.as_failed()->error, "chunk " + std::string(index) +
                                                 " refused, it cannot be read: invalid value: integer `-1`, expected usize");
    }
    // The stream stays open after a failed chunk, as after any other.
    EXPECT_EQ(answer(), (StreamMessage{StreamMessage::StreamComplete{
                            "s", PlanResult::success(OutputDelivery::inline_value(Value::empty()), 0)}}));
}

// A chunk whose tensor its values do not fill is refused as one that cannot
// be read, naming the chunk, and the stream goes on.
TEST(WsSession, AChunkThatItsValuesDoNotFillIsRefusedNamingIt) {
    ServedWorker w;
    {
        std::lock_guard lock(w.state().worker_mutex);
        w.state().worker.library().register_filter("a", testing::adder(1));
    }
    WsPeer peer(w.port());
    const Box<SerializedPlan> plan(testing::chain_plan({"a"}));
    peer.send_binary(StreamMessage{StreamMessage::StreamBegin{"s", "s", std::nullopt, plan}}.to_msgpack());
    peer.send_binary(StreamMessage{StreamMessage::ChunkData{"s", 3, Value::tensor({1.0, 2.0}, {3})}}.to_msgpack());
    peer.send_binary(StreamMessage{StreamMessage::ChunkData{"s", 4, Value::tensor({1.0}, {1})}}.to_msgpack());
    const auto answer = [&]() -> StreamMessage {
        auto f = peer.read();
        if (!f || !f->binary) return StreamMessage{StreamMessage::StreamEnd{"no binary answer"}};
        auto m = StreamMessage::deserialize({reinterpret_cast<const std::uint8_t*>(f->data.data()), f->data.size()});
        return m ? *m : StreamMessage{StreamMessage::StreamEnd{"unreadable answer"}};
    };
    const std::string why = "chunk 3 refused, it cannot be read: tensor of shape [3] holds 2 values";
    EXPECT_EQ(answer(), (StreamMessage{StreamMessage::StreamComplete{"s", PlanResult::failed(why, 0)}}));
    EXPECT_EQ(answer(), (StreamMessage{StreamMessage::ChunkResult{"s", 4, Value::tensor({2.0}, {1})}}));
}

// A peer's text in the worker's log comes escaped: a tag with a terminal's
// control sequence and bytes that are not UTF-8 cannot steer the
// operator's terminal.
TEST(WsSession, APeersTextIsLoggedEscaped) {
    const testing::LogCapture log;
    ServedWorker w;
    WsPeer peer(w.port());
    // [bin "\x1b[2J\xff\x07", "s"]: a stream message of a variant no one knows.
    peer.send_binary(std::string("\x92\xc4\x06\x1b[2J\xff\x07\xa1s", 11));
    peer.send_text(R"({"type":"Ping"})");
    EXPECT_EQ(peer.read_text(), kPongAnswer);
    ASSERT_TRUE(log.wait_for_line([](const std::string& l) { return l.starts_with("warn: Binary frame dropped: "); }));
    for (const std::string& line : log.lines()) {
        if (!line.starts_with("warn: Binary frame dropped: ")) continue;
        EXPECT_NE(line.find("unknown variant `\\u{1b}[2J\\xff\\u{7}`"), std::string::npos) << line;
    }
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find_first_of("\x1b\x07"), std::string::npos) << line;
        EXPECT_TRUE(wire::is_valid_utf8(line)) << line;
    }
}

TEST(WsSession, StreamAnswersGoBackInBinaryFrames) {
    ServedWorker w;
    WsPeer peer(w.port());
    peer.send_binary(StreamMessage{StreamMessage::ChunkData{"nobody", 3, Value::empty()}}.to_msgpack());
    auto f = peer.read();
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->binary);
    auto answer = StreamMessage::deserialize(
        std::span(reinterpret_cast<const std::uint8_t*>(f->data.data()), f->data.size()));
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->is<StreamMessage::StreamComplete>());
    EXPECT_EQ(answer->as<StreamMessage::StreamComplete>().stream_id, "nobody");
    EXPECT_EQ(answer->as<StreamMessage::StreamComplete>().result, PlanResult::failed("unknown stream_id", 0));
}

// Sent back to back, binary frames (decoded ahead while the frame before
// them is handled) and text ones are answered in the order they came.
TEST(WsSession, BackToBackBinaryAndTextFramesAreAnsweredInOrder) {
    ServedWorker w;
    WsPeer peer(w.port());
    auto chunk = [](std::string id) {
        return StreamMessage{StreamMessage::ChunkData{std::move(id), 0, Value::tensor({1.5, -2.0}, {2})}}.to_msgpack();
    };
    peer.send_binary(chunk("s1"));
    peer.send_binary(chunk("s2"));
    peer.send_binary(std::string("\x93\xff\x00garbage", 10));
    peer.send_text(R"({"type":"Ping"})");
    peer.send_binary(chunk("s3"));
    peer.send_binary(chunk("s4"));
    const char* expected[] = {"s1", "s2", "pong", "s3", "s4"};
    for (const char* want : expected) {
        auto f = peer.read();
        ASSERT_TRUE(f) << want;
        if (std::string_view(want) == "pong") {
            EXPECT_FALSE(f->binary);
            EXPECT_EQ(f->data, kPongAnswer);
            continue;
        }
        ASSERT_TRUE(f->binary) << want;
        auto answer = StreamMessage::deserialize(
            std::span(reinterpret_cast<const std::uint8_t*>(f->data.data()), f->data.size()));
        ASSERT_TRUE(answer);
        ASSERT_TRUE(answer->is<StreamMessage::StreamComplete>());
        EXPECT_EQ(answer->as<StreamMessage::StreamComplete>().stream_id, want);
    }
}

TEST(WsSession, AWebSocketPingGetsOnlyTheProtocolsPong) {
    ServedWorker w;
    WsPeer peer(w.port());
    peer.send_ping();
    peer.send_text(R"({"type":"Ping"})");
    // The first data frame is the answer to the message: the ping produced none.
    EXPECT_EQ(peer.read_text(), kPongAnswer);
    EXPECT_EQ(peer.pongs(), 1);
}

TEST(WsSession, ShutdownIsAcknowledgedBeforeTheProcessWouldEnd) {
    ServedWorker w;
    WsPeer peer(w.port());
    peer.send_text(R"({"type":"Shutdown","reason":"done"})");
    EXPECT_EQ(peer.read_text(), kShutdownAckAnswer);
    EXPECT_TRUE(ServedWorker::eventually([&] { return *w.shutdowns == 1; }));
}

TEST(WsSession, AssignPlanIsAnsweredWithAPlanResultForThatPlan) {
    ServedWorker w;
    WsPeer peer(w.port());
    CoordinatorToWorker msg{CoordinatorToWorker::AssignPlan{}};
    std::get<CoordinatorToWorker::AssignPlan>(msg.v).plan.plan_id = "plan-7";
    peer.send_text(msg.serialize());
    auto reply = WorkerToCoordinator::deserialize(peer.read_text());
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_TRUE(reply->is<WorkerToCoordinator::PlanResult>());
    EXPECT_EQ(reply->as<WorkerToCoordinator::PlanResult>().worker_id, "w-test");
    EXPECT_EQ(reply->as<WorkerToCoordinator::PlanResult>().plan_id, "plan-7");
}

// A large text frame is decoded off the I/O threads at its turn, while the
// binary frame kept behind it may be decoded ahead: each frame's decoding is
// its own, so the binary frame is decoded once, from its own bytes, and every
// frame gets its answer in order. Several rounds, since the two decodes must
// overlap for the old shared state to show.
TEST(WsSession, ATextFrameBetweenTwoLargeBinaryFramesIsAnsweredInItsPlace) {
    const testing::LogCapture log;
    ServedWorker w;
    WsPeer peer(w.port());
    const auto chunk = [](std::string id, Value value) {
        return StreamMessage{StreamMessage::ChunkData{std::move(id), 0, std::move(value)}}.to_msgpack();
    };
    std::string ping = R"({"type":"Ping"})";
    ping.resize(70 * 1024, ' ');
    // The first decodes slowly for its size (many small arrays), so that the
    // third is kept (and decoded ahead) before the first is done.
    wire::JsonArray rows(400'000, wire::Json(wire::JsonArray{wire::Json(0.5)}));
    const auto first = chunk("first", Value::json(wire::Json(std::move(rows))));
    const auto third = chunk("third", Value::tensor(std::vector<double>(1'000'000, 0.5), {1'000'000}));
    const auto stream_of = [](const std::optional<Frame>& f) -> std::string {
        if (!f || !f->binary) return "no binary answer";
        auto m = StreamMessage::deserialize(
            {reinterpret_cast<const std::uint8_t*>(f->data.data()), f->data.size()});
        if (!m || !m->is<StreamMessage::StreamComplete>()) return "no stream completion";
        return m->as<StreamMessage::StreamComplete>().stream_id;
    };
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        peer.send_binary(first);
        peer.send_text(ping);
        peer.send_binary(third);
        // Generous: decoding is slow under the sanitizers.
        EXPECT_EQ(stream_of(peer.read()), "first");
        const auto pong = peer.read();
        ASSERT_TRUE(pong && !pong->binary);
        EXPECT_EQ(pong->data, kPongAnswer);
        EXPECT_EQ(stream_of(peer.read()), "third");
    }
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("Binary frame dropped"), std::string::npos) << line;
}

TEST(WsSession, ACloseFrameEndsTheSession) {
    ServedWorker w;
    {
        WsPeer peer(w.port());
        peer.send_text(R"({"type":"Ping"})");
        EXPECT_EQ(peer.read_text(), kPongAnswer);
        EXPECT_EQ(w.server->open_connections(), 1U);
        peer.close();
    }
    EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->open_connections() == 0; }));
}

TEST(WsSession, LargeFramesAreAccepted) {
    ServedWorker w;
    WsPeer peer(w.port());
    // 20 MiB, beyond the usual 16 MiB message limits.
    std::string big = R"({"type":"CancelPlan","plan_id":")" + std::string(20 << 20, 'p') + R"("})";
    peer.send_text(big);
    // Generous: decoding 20 MiB is slow under the sanitizers.
    auto reply = peer.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, kCancelNotImplementedAnswer);
}

}  // namespace
}  // namespace vorn::server::test

namespace vorn::server::test {
namespace {

// Every message of a job goes out in its own text frame, the result last; a
// job whose environment cannot be prepared sends exactly two.
TEST(WsSession, APythonJobSendsItsProgressThenItsResult) {
    ServedWorker w;
    WsPeer peer(w.port());
    CoordinatorToWorker msg{CoordinatorToWorker::AssignPythonJob{}};
    auto& job = std::get<CoordinatorToWorker::AssignPythonJob>(msg.v).job;
    job.job_id = "j1";
    job.pipeline_id = "bad/pipeline";
    job.entry_point = "main.py";
    peer.send_text(msg.serialize());
    auto progress = WorkerToCoordinator::deserialize(peer.read_text());
    ASSERT_TRUE(progress);
    ASSERT_TRUE(progress->is<WorkerToCoordinator::JobProgress>());
    EXPECT_EQ(progress->as<WorkerToCoordinator::JobProgress>().phase, "environment");
    auto result = WorkerToCoordinator::deserialize(peer.read_text());
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->is<WorkerToCoordinator::JobResult>());
    EXPECT_FALSE(result->as<WorkerToCoordinator::JobResult>().success);
    EXPECT_EQ(result->as<WorkerToCoordinator::JobResult>().worker_id, "w-test");
    EXPECT_TRUE(result->as<WorkerToCoordinator::JobResult>().output.starts_with("Environment setup failed: "));
    // Nothing more for that job; the session goes on.
    peer.send_text(R"({"type":"Ping"})");
    EXPECT_EQ(peer.read_text(), kPongAnswer);
}

}  // namespace
}  // namespace vorn::server::test
