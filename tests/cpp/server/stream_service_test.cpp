// Streams on the worker, through C++ stages registered in the worker's
// library: chunk answers, stages that hold chunks until the end, failures of
// a chunk and of the final flush, and the life of the stream table's entries.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/runtime_test_filters.hpp"
#include "server_test_support.hpp"
#include "vorn/runtime/local_runner.hpp"
#include "vorn/runtime/memory_cache.hpp"
#include "vorn/server/stream_service.hpp"

namespace vorn::server {
namespace {

using testing::adder;
using testing::barrier;
using testing::chain_plan;
using testing::vec;

StreamMessage begin(std::string stream_id, std::vector<std::string> ids) {
    return StreamMessage{
        StreamMessage::StreamBegin{std::move(stream_id), "p1", std::nullopt, Box<SerializedPlan>(chain_plan(ids))}};
}
StreamMessage chunk(std::string stream_id, std::uint64_t index, Value v) {
    return StreamMessage{StreamMessage::ChunkData{std::move(stream_id), index, std::move(v)}};
}
StreamMessage end(std::string stream_id) { return StreamMessage{StreamMessage::StreamEnd{std::move(stream_id)}}; }

// The result of a StreamComplete answer (a failed one when the answer is something else).
PlanResult completion(const std::optional<StreamMessage>& m) {
    EXPECT_TRUE(m && m->is<StreamMessage::StreamComplete>());
    if (!m || !m->is<StreamMessage::StreamComplete>()) return PlanResult::failed("no completion", 0);
    return m->as<StreamMessage::StreamComplete>().result;
}

class StreamServiceTest : public ::testing::Test {
protected:
    testing::TempRoot root;
    std::unique_ptr<ServerState> state = testing::make_state(root.path());

    std::optional<StreamMessage> send(StreamMessage m) { return handle_stream_message(std::move(m), *state); }
    void put(const std::string& id, FilterPtr f) { state->worker.library().register_filter(id, std::move(f)); }
};

TEST_F(StreamServiceTest, AnswersEveryChunkWithItsIndexAndCompletesEmpty) {
    put("a", adder(1));
    put("b", adder(10));
    EXPECT_FALSE(send(begin("s", {"a", "b"})));
    for (std::uint64_t i : {0u, 1u, 7u}) {
        auto answer = send(chunk("s", i, vec({double(i)})));
        ASSERT_TRUE(answer && answer->is<StreamMessage::ChunkResult>());
        const auto& r = answer->as<StreamMessage::ChunkResult>();
        EXPECT_EQ(r.stream_id, "s");
        EXPECT_EQ(r.chunk_index, i);
        EXPECT_EQ(r.value, vec({double(i) + 11}));
    }
    auto done = send(end("s"));
    EXPECT_EQ(done->as<StreamMessage::StreamComplete>().stream_id, "s");
    EXPECT_EQ(completion(done), PlanResult::success(OutputDelivery::inline_value(Value::empty()), 0));
}

TEST_F(StreamServiceTest, BufferingStageAnswersNothingUntilTheEndThenTheJoinedOutput) {
    put("a", adder(1));
    put("hold", barrier());
    put("c", adder(100));
    send(begin("s", {"a", "hold", "c"}));
    EXPECT_FALSE(send(chunk("s", 0, vec({1, 2}))));
    EXPECT_FALSE(send(chunk("s", 1, vec({3}))));
    auto done = send(end("s"));
    EXPECT_EQ(completion(done), PlanResult::success(OutputDelivery::inline_value(vec({102, 103, 104})), 0));
}

// A flush that fails is the stream's failure, never an empty success.
TEST_F(StreamServiceTest, FailedFlushCompletesWithTheError) {
    put("hold", barrier());
    put("bad", testing::failing("stage broke"));
    send(begin("s", {"hold", "bad"}));
    EXPECT_FALSE(send(chunk("s", 0, vec({1}))));
    const PlanResult r = completion(send(end("s")));
    ASSERT_FALSE(r.is_success());
    EXPECT_EQ(r.as_failed()->error, "stage broke");
    EXPECT_EQ(r.as_failed()->duration_ms, 0u);
}

TEST_F(StreamServiceTest, BarrierJoinRefusalIsAFailedCompletion) {
    put("hold", barrier());
    send(begin("s", {"hold"}));
    send(chunk("s", 0, Value::tensor({1, 2, 3, 4}, {2, 2})));
    send(chunk("s", 1, Value::tensor({1, 2, 3}, {1, 3})));
    const PlanResult r = completion(send(end("s")));
    ASSERT_FALSE(r.is_success());
    EXPECT_NE(r.as_failed()->error.find("different widths"), std::string::npos) << r.as_failed()->error;
}

TEST_F(StreamServiceTest, FailedChunkIsReportedAndTheStreamStaysOpen) {
    put("a", adder(1));
    send(begin("s", {"a"}));
    const PlanResult r = completion(send(chunk("s", 0, Value::json(wire::Json("text")))));
    EXPECT_EQ(r, PlanResult::failed("not a tensor", 0));
    auto next = send(chunk("s", 1, vec({1})));
    ASSERT_TRUE(next && next->is<StreamMessage::ChunkResult>());
    EXPECT_TRUE(completion(send(end("s"))).is_success());
}

TEST_F(StreamServiceTest, UnknownStreamIdFailsChunksAndEndsSilently) {
    EXPECT_EQ(completion(send(chunk("never", 0, vec({1})))), PlanResult::failed("unknown stream_id", 0));
    EXPECT_FALSE(send(end("never")));
}

TEST_F(StreamServiceTest, SecondEndIsNotAnswered) {
    put("a", adder(1));
    send(begin("s", {"a"}));
    EXPECT_TRUE(send(end("s")));
    EXPECT_FALSE(send(end("s")));
    EXPECT_EQ(completion(send(chunk("s", 0, vec({1})))), PlanResult::failed("unknown stream_id", 0));
}

TEST_F(StreamServiceTest, BeginWithTheSameIdReplacesTheOpenStream) {
    put("a", adder(1));
    put("b", adder(50));
    send(begin("s", {"a"}));
    send(begin("s", {"b"}));
    auto answer = send(chunk("s", 0, vec({0})));
    EXPECT_EQ(answer->as<StreamMessage::ChunkResult>().value, vec({50}));
    std::lock_guard lock(state->streams.mutex);
    EXPECT_EQ(state->streams.streams.size(), 1u);
}

// The table is the worker's, not a connection's: what one begins another ends.
TEST_F(StreamServiceTest, StreamBegunOnOneConnectionEndsOnAnother) {
    put("hold", barrier());
    ServerState& shared = *state;
    auto first_connection = [&](StreamMessage m) { return handle_stream_message(std::move(m), shared); };
    auto second_connection = [&](StreamMessage m) { return handle_stream_message(std::move(m), shared); };
    first_connection(begin("s", {"hold"}));
    first_connection(chunk("s", 0, vec({4})));
    auto done = second_connection(end("s"));
    EXPECT_EQ(completion(done), PlanResult::success(OutputDelivery::inline_value(vec({4})), 0));
}

TEST_F(StreamServiceTest, StagesKeepTheLibraryStateTheyWereBegunWith) {
    put("a", std::make_shared<testing::StageFilter>(
                 StreamMode::independent(), [](const Value& x, const Value& s) -> Result<Value> {
                     Tensor t = x.as_tensor();
                     t.values.push_back(s.is_tensor() ? s.as_tensor().values.at(0) : -1);
                     return testing::vec(std::move(t.values));
                 }));
    state->worker.library().set_state("a", vec({5}));
    send(begin("s", {"a"}));
    state->worker.library().set_state("a", vec({6}));  // a later plan's fit
    EXPECT_EQ(send(chunk("s", 0, vec({1})))->as<StreamMessage::ChunkResult>().value, vec({1, 5}));
}

// A node neither sent nor held (never sent, or dropped from the bounded
// library) fails the start with a text naming it, instead of being left out.
TEST_F(StreamServiceTest, ANodeWithoutAFilterFailsTheStartNamingIt) {
    put("b", adder(2));
    auto failed = send(begin("s", {"missing", "b"}));
    ASSERT_TRUE(failed);
    const auto& done = failed->as<StreamMessage::StreamComplete>();
    ASSERT_NE(done.result.as_failed(), nullptr);
    EXPECT_TRUE(done.result.as_failed()->error.starts_with("node `missing` has no filter on this worker"))
        << done.result.as_failed()->error;
    EXPECT_EQ(send(chunk("s", 0, vec({1})))->as<StreamMessage::StreamComplete>().result.as_failed()->error,
              "unknown stream_id");
    send(begin("t", {"b"}));
    EXPECT_EQ(send(chunk("t", 0, vec({1})))->as<StreamMessage::ChunkResult>().value, vec({3}));
}

// A graph that is not a chain streams as it runs locally: each chunk goes
// through the whole graph, every node fed from its own predecessors.
TEST_F(StreamServiceTest, GraphStreamFeedsEveryNodeFromItsOwnPredecessors) {
    put("a", adder(1));
    put("b", adder(10));
    put("c", adder(100));
    put("d", vorn::testing::echo());
    using P = ExecutionPlan;
    SerializedPlan plan;
    plan.plan = P::sequence({P::execute("a"), P::parallel({P::execute("b"), P::execute("c")}), P::execute("d")});
    wire::JsonArray from_a, into_d;
    from_a.emplace_back(std::string("a"));
    into_d.emplace_back(std::string("c"));
    into_d.emplace_back(std::string("b"));
    plan.metadata = wire::Json(wire::JsonObject{
        {"predecessors", wire::Json(wire::JsonObject{{"a", wire::Json(wire::JsonArray{})},
                                                     {"b", wire::Json(from_a)},
                                                     {"c", wire::Json(from_a)},
                                                     {"d", wire::Json(into_d)}})}});
    GraphInfo graph;
    graph.set("a", {});
    graph.set("b", {"a"});
    graph.set("c", {"a"});
    graph.set("d", {"c", "b"});
    auto local = [&](const Value& x) {
        auto cache = MemoryCache::make_default();
        auto out = LocalRunner().forward(plan.plan, state->worker.library(), *cache, EventBus::make(4), x, &graph);
        EXPECT_TRUE(out) << out.error().message();
        return out ? std::move(*out) : Value::empty();
    };

    EXPECT_FALSE(send(StreamMessage{StreamMessage::StreamBegin{"g", "p1", std::nullopt, Box<SerializedPlan>(plan)}}));
    for (std::uint64_t i = 0; i < 2; ++i) {
        auto answer = send(chunk("g", i, vec({double(i)})));
        ASSERT_TRUE(answer && answer->is<StreamMessage::ChunkResult>());
        EXPECT_EQ(answer->as<StreamMessage::ChunkResult>().value, local(vec({double(i)})));
        EXPECT_TRUE(answer->as<StreamMessage::ChunkResult>().value.is_json());  // d saw both branches
    }
    EXPECT_EQ(completion(send(end("g"))), PlanResult::success(OutputDelivery::inline_value(Value::empty()), 0));

    // Malformed predecessors are refused and open no stream.
    plan.metadata = wire::Json(wire::JsonObject{{"predecessors", wire::Json(std::string("a"))}});
    EXPECT_EQ(completion(send(StreamMessage{StreamMessage::StreamBegin{"h", "p2", std::nullopt,
                                                                       Box<SerializedPlan>(plan)}})),
              PlanResult::failed("invalid \"predecessors\" in plan metadata: not an object", 0));
    EXPECT_EQ(completion(send(chunk("h", 0, vec({1})))), PlanResult::failed("unknown stream_id", 0));
}

// A graph with a node that must see the whole input (a barrier) is run once,
// at the end, over every chunk joined, as the local forward runs it.
TEST_F(StreamServiceTest, GraphWithABarrierNodeRunsOnceOverTheJoinedChunks) {
    put("a", adder(1));
    put("b", barrier());
    put("c", adder(100));
    put("d", vorn::testing::echo());
    using P = ExecutionPlan;
    SerializedPlan plan;
    plan.plan = P::sequence({P::execute("a"), P::parallel({P::execute("b"), P::execute("c")}), P::execute("d")});
    wire::JsonArray from_a, into_d;
    from_a.emplace_back(std::string("a"));
    into_d.emplace_back(std::string("c"));
    into_d.emplace_back(std::string("b"));
    plan.metadata = wire::Json(wire::JsonObject{
        {"predecessors", wire::Json(wire::JsonObject{{"a", wire::Json(wire::JsonArray{})},
                                                     {"b", wire::Json(from_a)},
                                                     {"c", wire::Json(from_a)},
                                                     {"d", wire::Json(into_d)}})}});
    GraphInfo graph;
    graph.set("a", {});
    graph.set("b", {"a"});
    graph.set("c", {"a"});
    graph.set("d", {"c", "b"});
    auto cache = MemoryCache::make_default();
    auto local = LocalRunner().forward(plan.plan, state->worker.library(), *cache, EventBus::make(4),
                                       vec({0, 1, 2}), &graph);
    ASSERT_TRUE(local) << local.error().message();

    EXPECT_FALSE(send(StreamMessage{StreamMessage::StreamBegin{"g", "p1", std::nullopt, Box<SerializedPlan>(plan)}}));
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_FALSE(send(chunk("g", i, vec({double(i)}))));
    EXPECT_EQ(completion(send(end("g"))), PlanResult::success(OutputDelivery::inline_value(local->clone()), 0));
}

TEST_F(StreamServiceTest, AnswersFromAPeerAreIgnored) {
    EXPECT_FALSE(send(StreamMessage{StreamMessage::ChunkResult{"s", 0, vec({1})}}));
    EXPECT_FALSE(send(StreamMessage{StreamMessage::StreamComplete{"s", PlanResult::failed("x", 0)}}));
}

}  // namespace
}  // namespace vorn::server

namespace vorn::server {
namespace {

// Plans and streams share the library: plans refit states under the worker's
// lock while other connections begin, feed and end streams. Every answer is
// whole and right (and the sanitizer builds see no race).
TEST(StreamConcurrencyTest, PlansAndStreamsOnOtherConnectionsRunSideBySide) {
    testing::TempRoot root;
    auto state = testing::make_state(root.path());
    state->worker.library().register_filter("a", testing::adder(1));
    state->worker.library().register_filter("s", vorn::testing::summer());
    constexpr int kRounds = 40;
    std::atomic<int> failures{0};

    std::thread plans([&] {
        for (int i = 0; i < kRounds; ++i) {
            SerializedPlan plan = testing::chain_plan({"a", "s"});
            plan.input = InputSource::inline_value(testing::vec({double(i)}));
            plan.mode = ExecutionMode::fit();
            std::lock_guard lock(state->worker_mutex);
            if (!state->worker.execute_plan(plan).is_success()) ++failures;
        }
    });
    std::vector<std::thread> streams;
    for (int t = 0; t < 2; ++t) {
        streams.emplace_back([&, t] {
            const std::string id = "stream-" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                handle_stream_message(StreamMessage{StreamMessage::StreamBegin{
                                          id, "p", std::nullopt, Box<SerializedPlan>(testing::chain_plan({"a"}))}},
                                      *state);
                auto chunk = handle_stream_message(
                    StreamMessage{StreamMessage::ChunkData{id, std::uint64_t(i), testing::vec({1})}}, *state);
                if (!chunk || !chunk->is<StreamMessage::ChunkResult>() ||
                    chunk->as<StreamMessage::ChunkResult>().value != testing::vec({2}))
                    ++failures;
                auto done = handle_stream_message(StreamMessage{StreamMessage::StreamEnd{id}}, *state);
                if (!done || !done->as<StreamMessage::StreamComplete>().result.is_success()) ++failures;
            }
        });
    }
    plans.join();
    for (auto& t : streams) t.join();
    EXPECT_EQ(failures.load(), 0);
    std::lock_guard lock(state->streams.mutex);
    EXPECT_TRUE(state->streams.streams.empty());
}

}  // namespace
}  // namespace vorn::server
