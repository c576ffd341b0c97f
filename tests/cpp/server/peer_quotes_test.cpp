// What a served worker quotes of a peer's message that it refuses: a short
// excerpt that says the value's length, in its answers and in its log,
// however long the value the peer sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "python_support.hpp"
#include "raw_ws_peer.hpp"
#include "server_fixture.hpp"
#include "server_test_support.hpp"
#include "test_peer.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/protocol/stream_message.hpp"
#include "vorn/wire/msgpack_writer.hpp"

namespace vorn::server {
namespace {

using test::RawWsPeer;
using test::ServedWorker;
using test::WsPeer;
using testing::chain_plan;

// Control bytes, which escaping makes six times longer, where a tensor's
// values belong.
const std::string kControl(std::size_t{4} << 20, '\x01');

std::string json_escaped(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 6);
    for (char c : s) {
        static constexpr char kHex[] = "0123456789abcdef";
        out.append("\\u00").push_back(kHex[(static_cast<unsigned char>(c) >> 4) & 0xf]);
        out.push_back(kHex[c & 0xf]);
    }
    return out;
}

// `text` with its one `from` replaced by `to`.
template <typename Text>
Text replaced(Text text, const Text& from, const Text& to) {
    const auto at = std::search(text.begin(), text.end(), from.begin(), from.end());
    EXPECT_NE(at, text.end()) << "the placeholder is not where the test expects it";
    if (at == text.end()) return text;
    const auto offset = at - text.begin();
    text.erase(at, at + static_cast<std::ptrdiff_t>(from.size()));
    text.insert(text.begin() + offset, to.begin(), to.end());
    return text;
}

std::string length_note(std::size_t n) { return " ... (" + std::to_string(n) + " bytes in all)"; }

TEST(PeerQuotes, AMultiMebibyteStringWhereATensorsValuesBelongIsQuotedShort) {
    ServedWorker w;
    testing::LogCapture log;
    WsPeer peer(w.port());

    // A plan's input, in a text message: refused with an answer.
    SerializedPlan plan = chain_plan({"a"}, "p");
    plan.input = InputSource::inline_value(Value::tensor({1.5}, {1}));
    const std::string text = replaced(CoordinatorToWorker{CoordinatorToWorker::AssignPlan{plan}}.serialize(),
                                      std::string(R"("values":[1.5])"),
                                      R"("values":")" + json_escaped(kControl) + "\"");
    peer.send_text(text);
    const std::string answer = peer.read_text();
    EXPECT_LT(answer.size(), 1024U) << answer.substr(0, 1024);
    EXPECT_NE(answer.find(length_note(kControl.size())), std::string::npos) << answer.substr(0, 1024);

    // A stream's chunk, in a binary frame: its stream fails, with an answer
    // and a log line.
    const auto bytes = StreamMessage{StreamMessage::ChunkData{"s", 0, Value::tensor({1.5}, {1})}}.to_msgpack();
    // The one value as MessagePack writes it: an array of one float 64.
    const std::vector<std::uint8_t> one = {0x91, 0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0};
    std::vector<std::uint8_t> str = {0xdb};
    for (int shift = 24; shift >= 0; shift -= 8) str.push_back(static_cast<std::uint8_t>(kControl.size() >> shift));
    str.insert(str.end(), kControl.begin(), kControl.end());
    peer.send_binary(replaced(bytes, one, str));
    const auto failed = peer.read();
    ASSERT_TRUE(failed && failed->binary);
    EXPECT_LT(failed->data.size(), 1024U);
    EXPECT_NE(failed->data.find(length_note(kControl.size())), std::string::npos) << failed->data.substr(0, 1024);
    ASSERT_TRUE(log.wait_for(wire::LogLevel::Warn, [](const std::string& m) {
        return m.starts_with("Stream s failed");
    })) << ::testing::PrintToString(log.messages());

    for (const std::string& m : log.messages()) {
        EXPECT_LT(m.size(), 1024U) << m.substr(0, 1024);
    }
    const auto warned = log.at(wire::LogLevel::Warn);
    EXPECT_TRUE(std::ranges::any_of(warned, [](const std::string& m) {
        return m.starts_with("Stream s failed") && m.find(length_note(kControl.size())) != std::string::npos;
    })) << ::testing::PrintToString(warned);
}

// A stream message that cannot be read but names its stream is answered
// with the stream's whole id, the one its client knows the stream by, within
// the room its message held: a peer that names a long id and reads nothing
// holds that room, not memory beside the budget, and it comes back once the
// answer has been read. The log quotes the id cut short.
TEST(PeerQuotes, AnUnreadableStreamMessageNamingALongIdIsAnsweredWithinItsRoom) {
    ServedWorker w;
    testing::LogCapture log;
    // Past what the sockets' buffers take: the answer waits on its reader.
    const std::string id(std::size_t{16} << 20, 'i');
    // ["ChunkData", id, 1, ["Tensor", [[1.0], [-1]]]]: a negative dimension.
    wire::MsgPackWriter m;
    m.array_header(4);
    m.str("ChunkData");
    m.str(id);
    m.uint(1);
    m.array_header(2);
    m.str("Tensor");
    m.array_header(2);
    m.array_header(1);
    m.f64(1.0);
    m.array_header(1);
    m.sint(-1);
    const auto& bytes = m.bytes();
    RawWsPeer peer(w.port(), 4096);
    ASSERT_TRUE(peer.upgraded());
    ASSERT_TRUE(peer.send_frame(test::kBinaryOpcode, true,
                                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));

    ASSERT_TRUE(peer.sends_within(std::chrono::duration_cast<std::chrono::milliseconds>(test::kWait)));
    EXPECT_GE(w.server->memory_held(), id.size()) << "the answer waits on its reader outside the budget";

    std::string answer;
    for (;;) {
        auto f = peer.read();
        ASSERT_TRUE(f) << "no whole answer";
        ASSERT_TRUE(f->opcode == test::kBinaryOpcode || f->opcode == test::kContinuationOpcode) << int(f->opcode);
        answer += f->payload;
        if (f->fin) break;
    }
    auto message = StreamMessage::deserialize(
        std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
    ASSERT_TRUE(message);
    ASSERT_TRUE(message->is<StreamMessage::StreamComplete>());
    const auto& complete = message->as<StreamMessage::StreamComplete>();
    EXPECT_TRUE(complete.stream_id == id) << "the answer does not name the stream";
    ASSERT_FALSE(complete.result.is_success());
    EXPECT_TRUE(complete.result.as_failed()->error.starts_with("chunk 1 refused, it cannot be read: "))
        << complete.result.as_failed()->error;
    EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == 0; }));

    const auto warned = log.at(wire::LogLevel::Warn);
    EXPECT_TRUE(std::ranges::any_of(warned, [&](const std::string& line) {
        return line.starts_with("Stream iii") && line.find(length_note(id.size())) != std::string::npos;
    })) << warned.size();
    for (const std::string& line : log.messages()) EXPECT_LT(line.size(), 16U << 10) << line.substr(0, 1024);
}

}  // namespace
}  // namespace vorn::server
