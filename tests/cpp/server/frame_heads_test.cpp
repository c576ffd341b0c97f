// A WebSocket frame is judged at its head, before any of its payload: a
// 64-bit length with its top bit set fails the connection with 1002, one
// that takes its message past the worker's bound with 1009 and the bound's
// reason. The worker once waited for the bytes such a head announced (2^63
// of them, or the bound and one more), which never came.
#include <gtest/gtest.h>

#include "raw_ws_peer.hpp"
#include "server_fixture.hpp"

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

}  // namespace
}  // namespace vorn::server::test
