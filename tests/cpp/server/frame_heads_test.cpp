// A WebSocket frame is judged at its head, before any of its payload: a
// 64-bit length with its top bit set fails the connection with 1002, one
// that takes its message past the worker's bound with 1009 and the bound's
// reason. The worker once waited for the bytes such a head announced (2^63
// of them, or the bound and one more), which never came.
#include <gtest/gtest.h>

#include "python_support.hpp"
#include "raw_ws_peer.hpp"
#include "server_fixture.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/protocol/stream_message.hpp"

namespace vorn::server::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBoundReason = "message too large: this worker takes messages of at most 1000 bytes";

ServedConfig bounded_to_1000() {
    ServedConfig config;
    config.limits.max_upload_bytes = 1000;
    return config;
}

TEST(FrameHeads, AHeadIsRefusedBeforeItsPayloadArrives) {
    struct Case {
        const char* name;
        std::string sent;  // every byte the peer sends: never the payload its last head announces
        unsigned code;
        std::string_view reason;
    };
    const std::string first_half = RawWsPeer::head(kTextOpcode, false, 600) + std::string(600, ' ');
    const std::vector<Case> cases = {
        {"a length with its top bit set", RawWsPeer::head(kBinaryOpcode, true, std::uint64_t{1} << 63), 1002,
         "protocol error: a frame length with its most significant bit set"},
        {"the largest length with its top bit set", RawWsPeer::head(kBinaryOpcode, true, ~std::uint64_t{0}), 1002,
         "protocol error: a frame length with its most significant bit set"},
        {"a 64-bit length past the bound", RawWsPeer::head(kBinaryOpcode, true, std::uint64_t{1} << 40), 1009,
         kBoundReason},
        {"one byte past the bound", RawWsPeer::head(kTextOpcode, true, 1001), 1009, kBoundReason},
        {"a fragment that takes its message past the bound",
         first_half + RawWsPeer::head(kContinuationOpcode, true, 401), 1009, kBoundReason},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServedWorker w(bounded_to_1000());
        RawWsPeer peer(w.port());
        ASSERT_TRUE(peer.upgraded());
        ASSERT_TRUE(peer.send(c.sent));
        const auto close = peer.close_frame();
        ASSERT_TRUE(close) << "no close frame: the worker waits for the payload";
        EXPECT_EQ(close->close_code(), c.code);
        EXPECT_EQ(close->close_reason(), c.reason);
        // What the message held is given back at the close, while the peer
        // still holds its end open.
        EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == 0; }));
        // The worker serves on.
        WsPeer next(w.port());
        next.send_text(R"({"type":"Ping"})");
        EXPECT_EQ(next.read_text(), R"({"type":"Pong"})");
        next.close();
        peer.close();
    }
}

// A message at the bound, in fragments, is taken whole; control frames
// between its fragments count for nothing.
TEST(FrameHeads, AFragmentedMessageAtTheBoundIsTaken) {
    ServedWorker w(bounded_to_1000());
    RawWsPeer peer(w.port());
    ASSERT_TRUE(peer.upgraded());
    std::string ping = R"({"type":"Ping"})";
    ping.resize(1000, ' ');
    ASSERT_TRUE(peer.send_frame(kTextOpcode, false, ping.substr(0, 600)));
    ASSERT_TRUE(peer.send_frame(0x9, true, "ping between fragments"));
    ASSERT_TRUE(peer.send_frame(kContinuationOpcode, true, ping.substr(600)));
    std::optional<RawFrame> reply;
    while ((reply = peer.read()) && reply->opcode != kTextOpcode) {
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, R"({"type":"Pong"})");
    peer.close();
}


// A head refused while a long answer is still going out, with a stream's
// chunk being decoded ahead behind it. The failed stream ends the answer's
// write at its next fragment, and the close frame follows: what went out of
// the answer is the answer's own bytes, and the worker serves on. The
// session once let go of its queue of answers under the write when the
// decode came back to the failed connection: garbage went out, and the
// write's completion then popped an empty queue (the worker died of it).
TEST(FrameHeads, AHeadRefusedWhileALongAnswerGoesOutLeavesTheAnswerToItsWrite) {
    // The answer to a status request repeats the worker's tags: 16 MB that
    // the peer does not read yet, more than the sockets' buffers hold, so
    // its write waits. The peer reads nothing until the refusal has been
    // dealt with, which may take a while with every core busy: no idle
    // limit cuts it meanwhile.
    ServedConfig config;
    config.tags = {std::string(16 << 20, 'x')};
    config.limits.answer_idle_timeout = kWait;
    config.limits.room_wait = 2 * kWait;
    ServedWorker w(std::move(config));
    const std::string status = R"({"type":"StatusRequest"})";
    const std::string answer = w.state().registration_text;
    const auto chunk =
        StreamMessage{StreamMessage::ChunkData{"s", 0, Value::tensor(std::vector<double>(2'000'000, 0.5), {2'000'000})}}
            .to_msgpack();
    testing::LogCapture log;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        log.clear();
        RawWsPeer peer(w.port(), 64 << 10);
        ASSERT_TRUE(peer.upgraded());
        ASSERT_TRUE(peer.send_frame(kTextOpcode, true, status));
        // Its answer has begun to go out (generous: it is slow to make
        // under the sanitizers); the rest of it waits for the peer to read.
        ASSERT_TRUE(peer.sends_within(std::chrono::milliseconds(120'000)));
        ASSERT_TRUE(peer.send_frame(kBinaryOpcode, true,
                                    std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size())));
        ASSERT_TRUE(peer.send(RawWsPeer::head(kBinaryOpcode, true, std::uint64_t{1} << 63)));
        // The head is refused (the chunk before it read and admitted by
        // then), and the chunk's decode has come back to the failed
        // connection once what it held is let go of; only then does the
        // peer read.
        ASSERT_TRUE(log.wait_for(wire::LogLevel::Warn, [](const std::string& m) {
            return m.starts_with("WebSocket connection closed: protocol error");
        }));
        ASSERT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == 0; }))
            << w.server->memory_held() << " bytes still held";
        std::string got;
        std::optional<RawFrame> f;
        while ((f = peer.read()) && f->opcode != kCloseOpcode) {
            ASSERT_TRUE(f->opcode == (got.empty() ? kTextOpcode : kContinuationOpcode)) << int(f->opcode);
            got += f->payload;
        }
        ASSERT_TRUE(f) << "no close frame after " << got.size() << " bytes of the answer";
        EXPECT_EQ(f->close_code(), 1002U);
        EXPECT_TRUE(got == answer.substr(0, got.size())) << got.size() << " bytes that are not the answer's";
        peer.close();
    }
    RawWsPeer after(w.port());
    ASSERT_TRUE(after.upgraded());
    ASSERT_TRUE(after.send_frame(kTextOpcode, true, R"({"type":"Ping"})"));
    const auto pong = after.read();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->payload, R"({"type":"Pong"})");
    after.close();
}

// A connection that fails while a plan's answer goes out to a client that
// takes nothing of it: the answer keeps its message's room until its write
// ends, and the close frame waits behind it. The idle watch still cuts that
// client, so the room and the connection come back. A failing session once
// stopped watching: the write never ended, and one client held its room
// for good.
TEST(FrameHeads, AConnectionFailingUnderAnAnswerItsClientTakesNothingOfGivesItsRoomBack) {
    struct Case {
        const char* name;
        std::string sent;    // once the answer has begun to go out
        const char* failed;  // how the worker says the connection failed, if it does before the cut
    };
    const std::vector<Case> cases = {
        {"a refused head", RawWsPeer::head(kBinaryOpcode, true, std::uint64_t{1} << 63),
         "WebSocket connection closed: protocol error"},
        {"a head past the bound", RawWsPeer::head(kBinaryOpcode, true, std::uint64_t{1} << 40),
         "WebSocket connection closed: message too large"},
        // The stream answers it once the answer's write has ended: only the cut ends that.
        {"the client's close", RawWsPeer::head(kCloseOpcode, true, 2) + std::string("\x03\xe8", 2), nullptr},
    };
    // A plan's id is repeated in its answer: 16 MiB, more than the sockets'
    // buffers hold while nobody reads.
    CoordinatorToWorker plan{CoordinatorToWorker::AssignPlan{}};
    std::get<CoordinatorToWorker::AssignPlan>(plan.v).plan.plan_id = std::string(16 << 20, 'x');
    const std::string message = plan.serialize();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServedConfig config;
        config.limits.answer_idle_timeout = 2s;
        ServedWorker w(std::move(config));
        const testing::LogCapture log;
        RawWsPeer peer(w.port(), 64 << 10);
        ASSERT_TRUE(peer.upgraded());
        ASSERT_TRUE(peer.send_frame(kTextOpcode, true, message));
        ASSERT_TRUE(peer.sends_within(std::chrono::milliseconds(120'000)));
        ASSERT_GE(w.server->memory_held(), std::uint64_t{16} << 20) << "the answer keeps no room";
        ASSERT_TRUE(peer.send(c.sent));
        // The client reads now and then until the connection has failed,
        // so that it is not cut before; then it reads no more.
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        const auto failed = [&](const std::string& m) { return m.starts_with(c.failed); };
        while (c.failed && !log.wait_for(wire::LogLevel::Warn, failed, 50ms)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the connection did not fail";
            peer.take_some(64 << 10, 50ms);
        }
        EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == 0; }))
            << w.server->memory_held() << " bytes still held";
        EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->open_connections() == 0; }));
        peer.close();
    }
}

// A frame's head takes the room of all it announces, so clients that send
// heads and then stall would hold that room for good, and every message
// waiting for it would be refused after its wait: a message no byte of
// which comes for the idle limit is cut (1008, saying why), and the message
// waiting for its room is served. Two stalled heads of 63 MiB once made
// every other client wait until refused, a minute later.
TEST(FrameHeads, MessagesWhoseBytesStopComingAreCutAndTheirRoomGoesToTheOneWaiting) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    struct Case {
        const char* name;
        std::string sent;  // by each stalled client: heads of 15 MiB in all, of which some bytes come
    };
    const std::vector<Case> cases = {
        {"a head alone", RawWsPeer::head(kBinaryOpcode, true, 15 * kMiB)},
        {"a head and part of its payload", RawWsPeer::head(kBinaryOpcode, true, 15 * kMiB) + std::string(kMiB, '\0')},
        {"a fragment and the head of the next",
         RawWsPeer::head(kBinaryOpcode, false, kMiB) + std::string(kMiB, '\0') +
             RawWsPeer::head(kContinuationOpcode, false, 14 * kMiB)},
    };
    ServedConfig config;
    config.limits.memory_budget_bytes = 32 * kMiB;
    config.limits.message_idle_timeout = 1s;
    // The waiting message is never refused for its wait: only the cut serves it.
    config.limits.room_wait = 2 * kWait;
    ServedWorker w(std::move(config));
    // Fits the budget alone, not beside the stalled messages.
    std::string ping = R"({"type":"Ping"})";
    ping.resize(4 * kMiB, ' ');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawWsPeer first(w.port());
        RawWsPeer second(w.port());
        ASSERT_TRUE(first.upgraded() && second.upgraded());
        ASSERT_TRUE(first.send(c.sent));
        ASSERT_TRUE(second.send(c.sent));
        ASSERT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() >= 30 * kMiB; }))
            << w.server->memory_held() << " bytes held";
        RawWsPeer waiter(w.port());
        ASSERT_TRUE(waiter.upgraded());
        ASSERT_TRUE(waiter.send_frame(kTextOpcode, true, ping));
        const auto pong = waiter.read();
        ASSERT_TRUE(pong);
        ASSERT_EQ(pong->payload, R"({"type":"Pong"})")
            << "close " << pong->close_code() << ": " << pong->close_reason();
        for (RawWsPeer* stalled : {&first, &second}) {
            const auto close = stalled->close_frame();
            ASSERT_TRUE(close);
            EXPECT_EQ(close->close_code(), 1008U);
            EXPECT_EQ(close->close_reason(), "message cut: no byte of it came for 1 s");
            stalled->close();
        }
        waiter.close();
        EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == 0; }))
            << w.server->memory_held() << " bytes still held";
    }
}

}  // namespace
}  // namespace vorn::server::test
