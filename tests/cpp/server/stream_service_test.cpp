// Streams on the worker, through C++ stages registered in the worker's
// library: chunk answers, stages that hold chunks until the end, failures of
// a chunk and of the final flush, and the life of the stream table's entries.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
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

// The graph a -> (b, c) -> d, d taking c's output and then b's: its plan,
// with the predecessors a graph's plan carries, and the same graph locally.
struct Diamond {
    SerializedPlan plan;
    GraphInfo graph;
};

Diamond diamond() {
    using P = ExecutionPlan;
    Diamond d;
    d.plan.plan = P::sequence({P::execute("a"), P::parallel({P::execute("b"), P::execute("c")}), P::execute("d")});
    const std::vector<std::pair<std::string, std::vector<std::string>>> preds = {
        {"a", {}}, {"b", {"a"}}, {"c", {"a"}}, {"d", {"c", "b"}}};
    wire::JsonObject by_node;
    for (const auto& [node, from] : preds) {
        wire::JsonArray list;
        for (const std::string& p : from) list.emplace_back(p);
        by_node.set(node, wire::Json(std::move(list)));
        d.graph.set(node, from);
    }
    d.plan.metadata = wire::Json(wire::JsonObject{{"predecessors", wire::Json(std::move(by_node))}});
    return d;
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
    EXPECT_EQ(state->streams.size(), 1u);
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
    auto [plan, graph] = diamond();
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
    auto [plan, graph] = diamond();
    auto cache = MemoryCache::make_default();
    auto local = LocalRunner().forward(plan.plan, state->worker.library(), *cache, EventBus::make(4),
                                       vec({0, 1, 2}), &graph);
    ASSERT_TRUE(local) << local.error().message();

    EXPECT_FALSE(send(StreamMessage{StreamMessage::StreamBegin{"g", "p1", std::nullopt, Box<SerializedPlan>(plan)}}));
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_FALSE(send(chunk("g", i, vec({double(i)}))));
    EXPECT_EQ(completion(send(end("g"))), PlanResult::success(OutputDelivery::inline_value(local->clone()), 0));
}

// A chunk runs under its own stream's lock only: while one never returns,
// other streams begin, run and end, and the idle check still ends streams
// (not the running one).
TEST_F(StreamServiceTest, AChunkThatDoesNotReturnHoldsUpNoOtherStream) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    put("stuck", std::make_shared<testing::StageFilter>(StreamMode::independent(),
                                                        [&](const Value& x, const Value&) -> Result<Value> {
                                                            entered.set_value();
                                                            released.wait();
                                                            return x;
                                                        }));
    put("a", adder(1));
    send(begin("stuck", {"stuck"}));
    std::thread stuck([&] { send(chunk("stuck", 0, vec({1}))); });
    entered.get_future().wait();
    send(begin("other", {"a"}));
    EXPECT_EQ(send(chunk("other", 0, vec({1})))->as<StreamMessage::ChunkResult>().value, vec({2}));
    EXPECT_TRUE(completion(send(end("other"))).is_success());
    send(begin("idle", {"a"}));
    EXPECT_EQ(expire_idle_streams(*state, std::chrono::seconds(0)), 1u);
    EXPECT_TRUE(state->streams.contains("stuck"));
    release.set_value();
    stuck.join();
}

// Each open stream holds children: past the cap a start is refused before
// any child is started.
TEST_F(StreamServiceTest, StartsPastTheCapAreRefusedUntilAStreamEnds) {
    put("a", adder(1));
    for (std::size_t i = 0; i < kMaxOpenStreams; ++i) EXPECT_FALSE(send(begin("s" + std::to_string(i), {"a"})));
    EXPECT_EQ(completion(send(begin("over", {"a"}))), PlanResult::failed(too_many_streams_text(), 0));
    EXPECT_EQ(completion(send(chunk("over", 0, vec({1})))), PlanResult::failed("unknown stream_id", 0));
    // Replacing an open stream takes no further place.
    EXPECT_FALSE(send(begin("s0", {"a"})));
    EXPECT_TRUE(send(end("s1")));
    EXPECT_FALSE(send(begin("over", {"a"})));
    EXPECT_EQ(state->streams.size(), kMaxOpenStreams);
}

// A stream whose connections have all closed ends after its grace, unless a
// connection continues it; a frame whose connection had already closed
// keeps nothing; a stream begun in-process has no connection to lose.
TEST_F(StreamServiceTest, AStreamWithoutConnectionsEndsAfterItsGraceUnlessContinued) {
    auto now = std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(std::chrono::steady_clock::now());
    auto advance = [now](std::chrono::steady_clock::duration d) { now->store(now->load() + d); };
    StreamTable& table = state->streams;
    table.clock = [now] { return now->load(); };
    put("a", adder(1));
    auto from = [&](StreamMessage m, StreamTable::ConnectionId c) {
        return handle_stream_message(std::move(m), *state, StreamSender{c, nullptr});
    };
    const auto first = table.open_connection();
    const auto closed = table.open_connection();
    table.close_connection(closed);
    from(begin("left", {"a"}), first);
    from(begin("resumed", {"a"}), first);
    from(begin("late", {"a"}), closed);
    send(begin("local", {"a"}));
    table.close_connection(first);

    advance(kStreamOrphanGrace - std::chrono::seconds(1));
    const auto second = table.open_connection();
    EXPECT_EQ(from(chunk("resumed", 0, vec({1})), second)->as<StreamMessage::ChunkResult>().value, vec({2}));
    EXPECT_EQ(expire_idle_streams(*state), 0u);
    advance(std::chrono::seconds(1));
    EXPECT_EQ(expire_idle_streams(*state), 2u);
    EXPECT_FALSE(table.contains("left"));
    EXPECT_FALSE(table.contains("late"));

    advance(kStreamOrphanGrace * 2);
    EXPECT_EQ(expire_idle_streams(*state), 0u);
    table.close_connection(second);
    advance(kStreamOrphanGrace);
    EXPECT_EQ(expire_idle_streams(*state), 1u);
    EXPECT_TRUE(table.contains("local"));
}

// Work cancelled because its connection closed ends its stream (the answer
// goes nowhere); work of a stopping worker answers "worker shutting down".
TEST_F(StreamServiceTest, CancelledWorkEndsItsStream) {
    put("a", adder(1));
    auto with = [&](StreamMessage m, CancelToken::Reason why) {
        CancelToken token;
        token.cancel(why);
        return handle_stream_message(std::move(m), *state, StreamSender{0, &token});
    };
    using enum CancelToken::Reason;
    const PlanResult shutting_down = PlanResult::failed(std::string(kWorkerShuttingDown), 0);

    send(begin("s", {"a"}));
    with(chunk("s", 0, vec({1})), ClientGone);
    EXPECT_FALSE(state->streams.contains("s"));

    send(begin("s", {"a"}));
    EXPECT_EQ(completion(with(chunk("s", 0, vec({1})), WorkerStopping)), shutting_down);
    EXPECT_FALSE(state->streams.contains("s"));

    send(begin("s", {"a"}));
    EXPECT_EQ(completion(with(end("s"), WorkerStopping)), shutting_down);
    EXPECT_EQ(completion(with(begin("t", {"a"}), WorkerStopping)), shutting_down);
    EXPECT_EQ(state->streams.size(), 0u);

    // A start that waited while its client went is not run (no child starts).
    EXPECT_EQ(completion(with(begin("u", {"a"}), ClientGone)), PlanResult::failed("the stream's client has gone", 0));
    EXPECT_EQ(state->streams.size(), 0u);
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
    EXPECT_EQ(state->streams.size(), 0u);
}

}  // namespace
}  // namespace vorn::server
