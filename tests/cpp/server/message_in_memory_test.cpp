// A message is kept in memory as it arrives, however large, while the
// budget has room for it: only what would wait for room is set aside on
// disk ($TMPDIR). Every message over 16 MiB once went to disk, and a worker
// with its memory free but a small $TMPDIR refused a chunk of 17 MiB ("no
// room for it in memory or on disk").
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "host/fake_tools.hpp"
#include "host/log_capture.hpp"
#include "raw_ws_peer.hpp"
#include "server_fixture.hpp"
#include "server_test_support.hpp"
#include "small_file_system.hpp"
#include "vorn/protocol/message_estimate.hpp"
#include "vorn/protocol/stream_message.hpp"

namespace vorn::server::test {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Sends `bytes` as one message in frames of `frame` bytes.
bool send_in_frames(RawWsPeer& peer, std::uint8_t opcode, std::string_view bytes, std::size_t frame) {
    for (std::size_t at = 0; at < bytes.size(); at += frame) {
        const bool last = at + frame >= bytes.size();
        if (!peer.send_frame(at == 0 ? opcode : kContinuationOpcode, last, bytes.substr(at, frame))) return false;
    }
    return true;
}

// The next whole message, its frames put together; nothing once the
// connection has closed (with the close frame's code and reason in `why`).
std::optional<std::string> read_message(RawWsPeer& peer, std::string& why) {
    std::string message;
    for (;;) {
        const auto frame = peer.read();
        if (!frame) return std::nullopt;
        if (frame->opcode == kCloseOpcode) {
            why = std::to_string(frame->close_code()) + ": " + frame->close_reason();
            return std::nullopt;
        }
        message += frame->payload;
        if (frame->fin) return message;
    }
}

// A Ping text padded with blanks to `size` bytes: it decodes to almost
// nothing.
std::string padded_ping(std::size_t size) {
    std::string ping = R"({"type":"Ping"})";
    ping.resize(size, ' ');
    return ping;
}

TEST(MessageInMemory, ALargeMessageTheBudgetHasRoomForNeedsNoDisk) {
    TempDir dir;
    // Room on disk for none of it.
    SmallFileSystem small(dir.path() / "tmp", std::uint64_t{1} << 20);
    MOUNT_OR_SKIP(small);
    const host::test::ScopedEnv tmpdir("TMPDIR", small.path().string());
    const std::string ping = padded_ping(std::size_t{20} << 20);
    struct Case {
        const char* name;
        std::size_t frame;
    };
    const std::vector<Case> cases = {
        {"in one frame", ping.size()},
        // As the package's client sends it.
        {"in frames of 1 MiB", std::size_t{1} << 20},
    };
    ServedConfig config;
    config.limits.memory_budget_bytes = std::uint64_t{256} << 20;
    ServedWorker w(config);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawWsPeer peer(w.port());
        ASSERT_TRUE(peer.upgraded());
        for (std::size_t at = 0; at < ping.size(); at += c.frame) {
            const bool last = at + c.frame >= ping.size();
            ASSERT_TRUE(peer.send_frame(at == 0 ? kTextOpcode : kContinuationOpcode, last,
                                        std::string_view(ping).substr(at, c.frame)));
        }
        const auto reply = peer.read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->payload, R"({"type":"Pong"})") << "close " << reply->close_code() << ": "
                                                         << reply->close_reason();
        peer.close();
        EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == 0; }));
    }
    EXPECT_LE(w.server->memory_held_peak(), config.limits.memory_budget_bytes);
}

// Two large chunks of one stream, the second read while the first one's
// work runs, as a stream's client sends them (in frames of 1 MiB). Their
// rooms with what decoding them builds fit the budget together, so neither
// needs the disk. A message read in pieces once kept a room of up to twice
// its bytes until its work was done: at memory=256 MiB, chunks of 1,050,000
// rows of 2 floats went to disk, and with a small $TMPDIR the second was
// refused ("it must wait for memory and there is no room to set it aside").
TEST(MessageInMemory, TwoLargeChunksTheBudgetHasRoomForNeedNoDisk) {
    TempDir dir;
    SmallFileSystem small(dir.path() / "tmp", kMiB);
    MOUNT_OR_SKIP(small);
    const host::test::ScopedEnv tmpdir("TMPDIR", small.path().string());
    const Value x = Value::tensor(std::vector<double>(2'100'000, 0.5), {1'050'000, 2});
    SerializedPlan plan = testing::chain_plan({"held"}, "s");
    const auto begin =
        StreamMessage{StreamMessage::StreamBegin{"s", "s", 2, Box<SerializedPlan>(plan)}}.to_msgpack();
    std::vector<std::string> chunks;
    for (std::uint64_t i = 0; i < 2; ++i) {
        const auto bytes = StreamMessage{StreamMessage::ChunkData{"s", i, x}}.to_msgpack();
        chunks.emplace_back(bytes.begin(), bytes.end());
    }
    ASSERT_GT(chunks[0].size(), 16 * kMiB);
    const auto estimate = estimate_stream_message(chunks[0]);
    // What each chunk holds while its work waits or runs: its bytes' room
    // and what decoding them builds.
    const std::uint64_t each = chunks[0].size() + estimate.decoding + estimate.text;
    ServedConfig config;
    config.limits.memory_budget_bytes = std::uint64_t{128} << 20;
    ASSERT_LE(2 * each, config.limits.memory_budget_bytes);
    ServedWorker w(config);
    // The first chunk's work goes on until the second has been admitted
    // beside it (or its connection has failed).
    std::atomic<bool> go_on{false};
    auto held = [&](const Value& in, const Value&) -> Result<Value> {
        (void)ServedWorker::eventually([&] { return go_on.load(); });
        return in;
    };
    {
        std::lock_guard lock(w.state().worker_mutex);
        w.state().worker.library().register_filter(
            "held", std::make_shared<testing::StageFilter>(StreamMode::independent(), held));
    }
    const host::test::LogCapture log;
    RawWsPeer peer(w.port());
    ASSERT_TRUE(peer.upgraded());
    ASSERT_TRUE(peer.send_frame(kBinaryOpcode, true, std::string_view(reinterpret_cast<const char*>(begin.data()),
                                                                      begin.size())));
    for (const std::string& chunk : chunks) ASSERT_TRUE(send_in_frames(peer, kBinaryOpcode, chunk, kMiB));
    const auto failed = [&] {
        for (const std::string& line : log.lines()) {
            if (line.find("WebSocket connection closed") != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == 2 * each || failed(); }))
        << w.server->memory_held() << " bytes held";
    go_on = true;
    for (std::uint64_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        std::string why;
        const auto answer = read_message(peer, why);
        ASSERT_TRUE(answer) << "closed " << why;
        const auto result = StreamMessage::deserialize(
            std::span(reinterpret_cast<const std::uint8_t*>(answer->data()), answer->size()));
        ASSERT_TRUE(result && result->is<StreamMessage::ChunkResult>());
        EXPECT_EQ(result->as<StreamMessage::ChunkResult>().chunk_index, i);
    }
    peer.close();
    EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == 0; }));
    EXPECT_LE(w.server->memory_held_peak(), config.limits.memory_budget_bytes);
}

}  // namespace
}  // namespace vorn::server::test
