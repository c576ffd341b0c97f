#include "vorn/client/stream_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "client/ws_test_server.hpp"
#include "vorn/protocol/stream_message.hpp"

namespace vorn::client {
namespace {

using test::PlainWs;
using test::WsTestServer;

std::vector<double> iota(std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i);
    return v;
}

TEST(CutChunks, CutsTensorsAlongTheirFirstDimension) {
    struct Case {
        const char* name;
        Value x;
        std::uint64_t chunk_size;
        std::vector<std::vector<std::uint64_t>> shapes;
        std::vector<std::size_t> first_values;  // the first value of each chunk that has one
    };
    const Case cases[] = {
        {"2500 numbers by 1024", Value::tensor(iota(2500), {2500}), 1024, {{1024}, {1024}, {452}}, {0, 1024, 2048}},
        {"5 rows of 3 by 2", Value::tensor(iota(15), {5, 3}), 2, {{2, 3}, {2, 3}, {1, 3}}, {0, 6, 12}},
        {"chunk as large as the input", Value::tensor(iota(6), {3, 2}), 3, {{3, 2}}, {0}},
        {"chunk larger than the input", Value::tensor(iota(6), {3, 2}), 1u << 30, {{3, 2}}, {0}},
        {"longer later rows are cut off", Value::tensor(iota(7), {2, 3}), 1, {{1, 3}, {1, 3}}, {0, 3}},
        {"rows without columns by 1", Value::tensor({}, {3, 0}), 1, {{1, 0}, {1, 0}, {1, 0}}, {}},
        {"rows without columns by 2", Value::tensor({}, {3, 0}), 2, {{2, 0}, {1, 0}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto chunks = cut_chunks(c.x, c.chunk_size);
        ASSERT_TRUE(chunks) << chunks.error().message();
        ASSERT_EQ(chunks->size(), c.shapes.size());
        std::size_t total = 0;
        for (std::size_t i = 0; i < chunks->size(); ++i) {
            const Tensor& t = (*chunks)[i].as_tensor();
            EXPECT_EQ(t.shape, c.shapes[i]);
            std::uint64_t n = 1;
            for (auto d : t.shape) n *= d;
            ASSERT_EQ(t.values.size(), n);
            if (n != 0) {
                EXPECT_EQ(t.values.front(), static_cast<double>(c.first_values.at(i)));
            }
            total += t.values.size();
        }
        if (std::string(c.name) != "longer later rows are cut off") {
            EXPECT_EQ(total, c.x.as_tensor().values.size());
        }
    }
}

TEST(CutChunks, OtherValuesTravelAsOneChunk) {
    const Value others[] = {
        Value::json(wire::JsonObject{}),
        Value::json(wire::Json("text")),
        Value::bytes({1, 2}),
        Value::empty(),
        Value::tensor({}, {0}),
        Value::tensor({}, {0, 0}),
        Value::tensor({}, {}),
    };
    for (const Value& x : others) {
        for (std::uint64_t size : {0ull, 1ull, 1024ull}) {
            auto chunks = cut_chunks(x, size);
            ASSERT_TRUE(chunks);
            ASSERT_EQ(chunks->size(), 1u);
            EXPECT_EQ(chunks->front(), x);
        }
    }
}

TEST(CutChunks, RefusesTensorsItCannotCut) {
    EXPECT_FALSE(cut_chunks(Value::tensor(iota(4), {4}), 0));
    EXPECT_FALSE(cut_chunks(Value::tensor({}, {3, 0}), 0));
    EXPECT_FALSE(cut_chunks(Value::tensor({}, {2, 3}), 1));  // rows but no values
    EXPECT_FALSE(cut_chunks(Value::tensor(iota(5), {2, 3}), 1));  // fewer values than rows × width
    EXPECT_FALSE(cut_chunks(Value::tensor({1.0}, {}), 1));
    EXPECT_FALSE(cut_chunks(Value::tensor(iota(4), {4, 1ull << 62, 1ull << 62}), 1));
}

std::vector<std::uint8_t> bytes_of(const StreamMessage& m) {
    std::vector<std::uint8_t> out;
    m.serialize(out);
    return out;
}

StreamMessage complete(PlanResult result, std::string stream_id = "someone_else") {
    return StreamMessage{StreamMessage::StreamComplete{std::move(stream_id), std::move(result)}};
}

// A worker that reads binary messages and answers by `on_message`, which
// returns the frames to send back ("t:" text, else binary) and whether to
// stop reading. Everything it read is recorded.
struct StreamWorker {
    std::function<std::pair<std::vector<std::string>, bool>(const StreamMessage&)> on_message;
    std::vector<StreamMessage> seen;
    std::promise<void> done;

    WsTestServer::Script script() {
        return [this](PlainWs& ws) {
            boost::beast::flat_buffer buffer;
            boost::beast::error_code ec;
            for (bool stop = false; !stop;) {
                ws.read(buffer, ec);
                if (ec) break;
                const std::string data = boost::beast::buffers_to_string(buffer.data());
                buffer.consume(buffer.size());
                auto message = StreamMessage::deserialize(
                    {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
                if (!message) break;
                seen.push_back(*message);
                auto [frames, last] = on_message(*message);
                for (const std::string& f : frames) {
                    const bool text = f.starts_with("t:");
                    ws.binary(!text);
                    ws.write(boost::asio::buffer(text ? f.substr(2) : f));
                }
                stop = last;
            }
            done.set_value();
        };
    }
};

std::string frame(const StreamMessage& m) {
    auto b = bytes_of(m);
    return std::string(b.begin(), b.end());
}

SerializedPlan stream_plan() {
    SerializedPlan plan;
    plan.plan_id = "stream_abc";
    plan.plan = ExecutionPlan::execute("n1");
    return plan;
}

TEST(StreamClient, SendsBeginChunksAndEndAndKeepsTheChunkOutputs) {
    StreamWorker w;
    w.on_message = [](const StreamMessage& m) -> std::pair<std::vector<std::string>, bool> {
        if (m.is<StreamMessage::ChunkData>()) {
            const auto& c = m.as<StreamMessage::ChunkData>();
            return {{frame(StreamMessage{StreamMessage::ChunkResult{c.stream_id, c.chunk_index, c.value}}), "\xc1"},
                    false};
        }
        if (m.is<StreamMessage::StreamEnd>()) {
            return {{"t:{\"note\":1}", frame(complete(PlanResult::success(OutputDelivery::inline_value(Value::empty()), 1)))},
                    true};
        }
        return {{}, false};
    };
    WsTestServer server(w.script());
    auto chunks = cut_chunks(Value::tensor(iota(5), {5}), 2);
    ASSERT_TRUE(chunks);
    auto out = stream_on_worker(WorkerEntry{server.url(), "a&b", {}}, stream_plan(), *chunks);
    ASSERT_TRUE(out) << out.error().message();
    // The echoed chunks, joined in chunk order; the empty completion adds nothing.
    EXPECT_EQ(*out, StreamResult(Value::tensor(iota(5), {5})));
    w.done.get_future().wait();

    ASSERT_EQ(w.seen.size(), 5u);
    ASSERT_TRUE(w.seen[0].is<StreamMessage::StreamBegin>());
    const auto& begin = w.seen[0].as<StreamMessage::StreamBegin>();
    EXPECT_EQ(begin.stream_id, "stream_abc");
    EXPECT_EQ(begin.plan_id, "stream_abc");
    EXPECT_EQ(begin.total_chunks, 3u);
    EXPECT_EQ(*begin.plan, stream_plan());
    for (std::uint64_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(w.seen[1 + i].is<StreamMessage::ChunkData>());
        EXPECT_EQ(w.seen[1 + i].as<StreamMessage::ChunkData>().chunk_index, i);
        EXPECT_EQ(w.seen[1 + i].as<StreamMessage::ChunkData>().value, (*chunks)[i]);
    }
    EXPECT_EQ(w.seen[4], (StreamMessage{StreamMessage::StreamEnd{"stream_abc"}}));
    EXPECT_EQ(server.targets(), std::vector<std::string>{"/ws?token=a%26b"});
}

// The observer sees the outputs in the order they are joined, while that
// order is certain: chunk outputs as long as they arrive in chunk order, then
// the stream's own output; nothing after an output out of order.
TEST(StreamClient, TheObserverSeesOutputsInJoinOrderWhileTheyArriveInIt) {
    struct Case {
        const char* name;
        bool swap_last_two;  // chunk 2's output is sent before chunk 1's
        std::vector<Value> expected_seen;
    };
    const Value last = Value::tensor({9}, {1});
    const Case cases[] = {
        {"in order", false,
         {Value::tensor({0, 1}, {2}), Value::tensor({2, 3}, {2}), Value::tensor({4}, {1}), last}},
        {"out of order", true, {Value::tensor({0, 1}, {2})}},
    };
    for (const Case& c : cases) {
        StreamWorker w;
        std::vector<std::string> held;
        w.on_message = [&](const StreamMessage& m) -> std::pair<std::vector<std::string>, bool> {
            if (m.is<StreamMessage::ChunkData>()) {
                const auto& d = m.as<StreamMessage::ChunkData>();
                std::string answer = frame(StreamMessage{StreamMessage::ChunkResult{d.stream_id, d.chunk_index, d.value}});
                if (c.swap_last_two && d.chunk_index == 1) {
                    held.push_back(std::move(answer));
                    return {{}, false};
                }
                std::vector<std::string> out{std::move(answer)};
                out.insert(out.end(), held.begin(), held.end());
                held.clear();
                return {out, false};
            }
            if (m.is<StreamMessage::StreamEnd>()) {
                return {{frame(complete(PlanResult::success(OutputDelivery::inline_value(last), 1), "stream_abc"))}, true};
            }
            return {{}, false};
        };
        WsTestServer server(w.script());
        auto chunks = cut_chunks(Value::tensor(iota(5), {5}), 2);
        ASSERT_TRUE(chunks);
        std::vector<Value> seen;
        auto out = stream_on_worker(WorkerEntry{server.url(), "", {}}, stream_plan(), *chunks, {},
                                    [&seen](const Value& v) { seen.push_back(v); });
        ASSERT_TRUE(out) << c.name << ": " << out.error().message();
        // The result is joined in chunk order either way.
        EXPECT_EQ(*out, StreamResult(Value::tensor({0, 1, 2, 3, 4, 9}, {6}))) << c.name;
        EXPECT_EQ(seen, c.expected_seen) << c.name;
        w.done.get_future().wait();
    }
}

TEST(StreamClient, AFailedCompletionEndsTheStreamWhereverItArrives) {
    // The peer stops reading for a while after its early answer, so the
    // chunks (more than the connection's buffers hold) cannot all go out
    // before the client has read that answer: it then sends no more.
    const std::vector<Value> chunks(200, Value::tensor(std::vector<double>(16384, 0.5), {16384}));
    enum class When { Begin, Chunk, End };
    struct Case {
        const char* name;
        When when;
    };
    for (const Case& c : {Case{"answer to the begin", When::Begin}, Case{"answer to a chunk", When::Chunk},
                          Case{"answer to the end", When::End}}) {
        SCOPED_TRACE(c.name);
        const bool early = c.when != When::End;
        StreamWorker w;
        w.on_message = [&c, early](const StreamMessage& m) -> std::pair<std::vector<std::string>, bool> {
            const auto* chunk = std::get_if<StreamMessage::ChunkData>(&m.v);
            const bool now = c.when == When::Begin   ? m.is<StreamMessage::StreamBegin>()
                             : c.when == When::Chunk ? chunk != nullptr && chunk->chunk_index == 0
                                                     : m.is<StreamMessage::StreamEnd>();
            if (now) return {{frame(complete(PlanResult::failed("chunk 0 failed: bad key k9-long-secret", 0)))}, false};
            // The pause comes at the first chunk after the answer.
            if (early && chunk != nullptr && chunk->chunk_index == (c.when == When::Begin ? 0U : 1U)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            return {{}, false};
        };
        WsTestServer server(w.script());
        // The client's own token, quoted by the worker's text, is masked.
        auto out = stream_on_worker(WorkerEntry{server.url(), "k9-long-secret", {}}, stream_plan(), chunks);
        ASSERT_FALSE(out);
        // The worker's text follows "stream error: " unchanged, but for the mask.
        EXPECT_EQ(out.error().message(), "stream error: chunk 0 failed: bad key ***");
        w.done.get_future().wait();
        const bool end_sent = w.seen.back().is<StreamMessage::StreamEnd>();
        if (early) {
            // The client stops sending chunks; the StreamEnd it sends on its
            // way out may or may not arrive before the connection is dropped.
            EXPECT_LT(w.seen.size(), chunks.size() + 1);
        } else {
            EXPECT_EQ(w.seen.size(), chunks.size() + 2);
            EXPECT_TRUE(end_sent);
        }
    }
}

TEST(StreamClient, AnAnswerAboveTheMessageLimitIsAFailureSayingSo) {
    StreamWorker w;
    w.on_message = [](const StreamMessage& m) -> std::pair<std::vector<std::string>, bool> {
        if (!m.is<StreamMessage::StreamEnd>()) return {{}, false};
        return {{frame(complete(PlanResult::failed(std::string(5000, 'x'), 0)))}, true};
    };
    WsTestServer server(w.script());
    WorkerCallOptions small;
    small.ws.message_limit = 2048;
    auto out = stream_on_worker(WorkerEntry{server.url(), std::nullopt, {}}, stream_plan(), {Value::empty()}, small);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "stream error: result too large: this client takes at most 2048 bytes per message and 16777216 "
              "bytes per frame");
}

TEST(StreamClient, AWorkerThatClosesAfterTheEndGivesNoResult) {
    StreamWorker w;
    w.on_message = [](const StreamMessage& m) -> std::pair<std::vector<std::string>, bool> {
        return {{}, m.is<StreamMessage::StreamEnd>()};
    };
    WsTestServer server(w.script());
    auto out = stream_on_worker(WorkerEntry{server.url(), std::nullopt, {}}, stream_plan(), {Value::empty()});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "stream closed without result");
}

// A worker refuses a message it cannot take (a chunk too large for its free
// memory, or one that waited too long for it) by closing with a reason:
// while the chunk is still being written, after it and before the next
// chunk, or after the end. Which of these the client meets is chance, so each
// gives the same error: the worker's reason after "worker closed without
// result", tokens masked.
TEST(StreamClient, AWorkerThatClosesSayingWhyHasItsReasonInTheError) {
    namespace websocket = boost::beast::websocket;
    const std::string token = "k9-long-secret";
    enum class At { MidChunk, AfterAChunk, AfterTheEnd };
    struct Case {
        const char* name;
        At at;
        std::vector<Value> chunks;
        std::string reason;
        std::string masked;
    };
    const std::string memory = "message too large for the worker's free memory: it needs 37748880 bytes, 1024 are free";
    // 2^21 numbers make a chunk of about 18 MB: far more than the
    // connection's buffers hold, so the close comes while it is written.
    const Case cases[] = {
        {"during a chunk", At::MidChunk, {Value::tensor(std::vector<double>(1 << 21, 0.5), {1 << 21})}, memory,
         memory},
        {"after a chunk", At::AfterAChunk, {Value::tensor({1.0}, {1}), Value::tensor({2.0}, {1})},
         "message refused after 60 s of waiting for memory: it needs 900 bytes, 100 of 1000 are free",
         "message refused after 60 s of waiting for memory: it needs 900 bytes, 100 of 1000 are free"},
        {"after the end", At::AfterTheEnd, {Value::tensor({1.0}, {1})}, "worker shutting down for " + token,
         "worker shutting down for ***"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WsTestServer server([&c](PlainWs& ws) {
            boost::beast::flat_buffer buffer;
            ws.read(buffer);  // the begin
            buffer.consume(buffer.size());
            if (c.at == At::MidChunk) {
                ws.read_some(buffer, 4096);
            } else {
                for (;;) {
                    ws.read(buffer);
                    const std::string data = boost::beast::buffers_to_string(buffer.data());
                    buffer.consume(buffer.size());
                    auto m = StreamMessage::deserialize({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
                    if (!m || c.at == At::AfterAChunk || m->is<StreamMessage::StreamEnd>()) break;
                }
            }
            ws.close(websocket::close_reason(websocket::close_code::try_again_later, c.reason));
        });
        auto out = stream_on_worker(WorkerEntry{server.url(), token, {}}, stream_plan(), c.chunks);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message(), "worker closed without result: " + c.masked);
    }
}

}  // namespace
}  // namespace vorn::client
