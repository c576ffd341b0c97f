// What the worker sees of a client taking its answer: a client on this
// machine that reads a few bytes at a time from a full receive window is
// seen to take them, though its system reopens the window only once much of
// it is free (64 KiB on the loopback) and acknowledges nothing until then;
// so a served answer's idle watch does not cut a reader taking 2 KiB a
// second.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "python_support.hpp"
#include "peer_progress.hpp"
#include "raw_ws_peer.hpp"
#include "server_fixture.hpp"
#include "server_test_support.hpp"
#include "vorn/core/unique_fd.hpp"
#include "vorn/protocol/stream_message.hpp"

namespace vorn::server::test {
namespace {

using namespace std::chrono_literals;
using detail::bytes_taken_by_peer;

// A connection on 127.0.0.1: the sending end, and the receiving end with a
// small receive buffer.
struct LocalConnection {
    UniqueFd sender;
    UniqueFd receiver;
};

LocalConnection connect_locally() {
    LocalConnection c;
    const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &size) != 0) {
        return c;
    }
    c.receiver.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int buffer = 64 * 1024;
    ::setsockopt(c.receiver.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (::connect(c.receiver.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return c;
    c.sender.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    return c;
}

// The peer's count once it has stopped moving: what was sent last may
// still be on its way.
std::optional<std::uint64_t> settled(int fd) {
    auto last = bytes_taken_by_peer(fd);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        auto now = bytes_taken_by_peer(fd);
        if (now == last) return now;
        last = now;
    }
    return std::nullopt;
}

TEST(PeerProgress, ALocalReaderTakingAFewBytesOfAFullWindowIsSeenToTakeThem) {
    const LocalConnection c = connect_locally();
    ASSERT_TRUE(c.sender.valid() && c.receiver.valid());
    const std::string block(1 << 20, 'x');
    // Until both buffers are full: the receiver's window is closed.
    while (::send(c.sender.get(), block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    auto before = settled(c.sender.get());
    ASSERT_TRUE(before);
    std::vector<char> piece(512);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(::recv(c.receiver.get(), piece.data(), piece.size(), 0), static_cast<ssize_t>(piece.size()));
        const auto after = bytes_taken_by_peer(c.sender.get());
        ASSERT_TRUE(after);
        EXPECT_GT(*after, *before);
        before = after;
    }
}

// A served answer of some 8 MB to a client on this machine that reads 2 KiB
// a second, for more than twice the idle limit: it is not cut, and the whole
// answer arrives once the client reads on.
TEST(PeerProgress, ASlowLocalReaderOfAnAnswerIsNotCut) {
    constexpr auto kIdleLimit = 6s;
    std::vector<double> floats(1'000'000);
    for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = 0.25 + static_cast<double>(i);
    const Value x = Value::tensor(floats, {floats.size()});
    const SerializedPlan plan = testing::chain_plan({"same"}, "s");
    const auto begin = StreamMessage{StreamMessage::StreamBegin{"s", "s", std::nullopt, Box<SerializedPlan>(plan)}}
                           .to_msgpack();
    const auto chunk = StreamMessage{StreamMessage::ChunkData{"s", 0, x}}.to_msgpack();
    const auto answer = StreamMessage{StreamMessage::ChunkResult{"s", 0, x}}.to_msgpack();

    ServedConfig config;
    config.limits.answer_idle_timeout = kIdleLimit;
    ServedWorker w(config);
    {
        std::lock_guard lock(w.state().worker_mutex);
        w.state().worker.library().register_filter(
            "same", std::make_shared<testing::StageFilter>(
                        StreamMode::independent(), [](const Value& in, const Value&) -> Result<Value> { return in; }));
    }
    const testing::LogCapture log;
    RawWsPeer slow(w.port(), 64 * 1024);
    ASSERT_TRUE(slow.upgraded());
    ASSERT_TRUE(slow.send_frame(kBinaryOpcode, true, std::string(begin.begin(), begin.end())));
    ASSERT_TRUE(slow.send_frame(kBinaryOpcode, true, std::string(chunk.begin(), chunk.end())));
    ASSERT_TRUE(slow.sends_within(std::chrono::duration_cast<std::chrono::milliseconds>(kWait)));
    // 256 bytes every eighth of a second, for two and a half idle limits.
    const auto until = std::chrono::steady_clock::now() + kIdleLimit * 5 / 2;
    while (std::chrono::steady_clock::now() < until) {
        slow.take_some(256, 125ms);
        std::this_thread::sleep_for(125ms);
    }
    std::string payload;
    for (bool last = false; !last;) {
        const auto frame = slow.read();
        ASSERT_TRUE(frame) << ::testing::PrintToString(log.lines());
        ASSERT_NE(frame->opcode, kCloseOpcode) << frame->close_code() << ": " << frame->close_reason();
        payload += frame->payload;
        last = frame->fin;
    }
    EXPECT_EQ(payload, std::string(answer.begin(), answer.end()));
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find("took no byte"), std::string::npos) << line;
    slow.close();
}

}  // namespace
}  // namespace vorn::server::test
