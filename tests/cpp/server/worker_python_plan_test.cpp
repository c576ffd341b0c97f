// Plans and streams whose filters run in real Python children: forward and
// fit (plain and in batches) with cloudpickled filters, fitted states sent
// back in a later plan, a child killed mid-plan, and streams through a
// child. Plans that name packages: worker_python_env_test.cpp.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/hang_deadline.hpp"
#include "python_support.hpp"
#include "server_test_support.hpp"
#include "worker_python_fixture.hpp"
#include "vorn/host/children/python_process.hpp"
#include "vorn/host/envs/env_manager.hpp"
#include "vorn/host/requirement_set.hpp"
#include "vorn/server/stream_service.hpp"
#include "vorn/store/local_data_store.hpp"
#include "vorn/wire/base64.hpp"

namespace vorn::server {
namespace {

using testing::chain_plan;
using testing::vec;

TEST_F(WorkerPythonTest, ForwardRunsTheShippedFiltersInOneChild) {
    PlanResult r = worker.execute_plan(plan_of({filter("a", "AddOne"), filter("b", "Scale2")}, vec({1, 2, 3})));
    EXPECT_EQ(inline_output(r), vec({4, 6, 8}));
    EXPECT_TRUE(r.as_success()->states.empty());
}

TEST_F(WorkerPythonTest, FitStatesComeBackAndDriveALaterForward) {
    SerializedPlan fit = plan_of({filter("m", "Mean", true), filter("b", "AddOne")}, vec({1, 2, 6}));
    fit.mode = ExecutionMode::fit();
    PlanResult fitted = worker.execute_plan(fit);
    EXPECT_EQ(inline_output(fitted), vec({-1, 0, 4}));  // mean 3, then +1
    ASSERT_TRUE(fitted.is_success());
    ASSERT_EQ(fitted.as_success()->states.size(), 1u);
    const Value state = fitted.as_success()->states.at("m");
    EXPECT_EQ(state, Value::json(wire::Json(wire::JsonObject{{"mean", wire::Json(3.0)}})));

    // A new worker (no library, no cache) gets the state with the filter, as a client sends it back.
    testing::TempRoot other_root;
    Worker other("w2", Capabilities{}, other_root.path());
    SerializedFilter m = filter("m", "Mean", true);
    m.state = state;
    testing::LogCapture log;
    PlanResult r = other.execute_plan(plan_of({m}, vec({10, 20})));
    EXPECT_EQ(inline_output(r), vec({7, 17}));
    // Only a bytes state goes into the child; this one stays with the library
    // and reaches the filter with each FORWARD, so nothing warns of fresh weights.
    EXPECT_FALSE(log.has("warn: Failed to load state (will use fresh weights)"));
    ASSERT_NE(other.library().get_state("m"), nullptr);
    EXPECT_EQ(*other.library().get_state("m"), state);
}

// The worker's account of a plan, step by step, in its exact texts.
TEST_F(WorkerPythonTest, PlanStepsAreLoggedInOrder) {
    SerializedFilter s = filter("s", "Scale2");
    s.state = Value::bytes(pickled("scale3"));
    SerializedFilter m = filter("m", "Mean", true);
    m.state = Value::json(wire::Json(wire::JsonObject{{"mean", wire::Json(1.0)}}));
    testing::LogCapture log;
    ASSERT_TRUE(worker.execute_plan(plan_of({s, m}, vec({1}))).is_success());
    std::vector<std::string> steps;
    for (const std::string& line : log.lines())
        if (!line.starts_with("debug: ")) steps.push_back(line);
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "info: execute_plan",
                         "info: Plan received: 2 filters, mode=Forward",
                         "info: Spawning Python process for 2 filters",
                         "info: Loading trained state from previous epoch",
                         "info: Loading trained state from previous epoch",
                         "info: Filters registered, Python process ready",
                         "info: Plan completed successfully",
                     }));
}

// A filter sent again without a state runs with the state the library holds
// for its node; one sent with a state replaces it.
TEST_F(WorkerPythonTest, FilterSentWithoutAStateKeepsTheLibrarysState) {
    SerializedPlan fit = plan_of({filter("m", "Mean", true)}, vec({1, 2, 6}), "p1");
    fit.mode = ExecutionMode::fit();
    ASSERT_TRUE(worker.execute_plan(fit).is_success());
    EXPECT_EQ(inline_output(worker.execute_plan(plan_of({filter("m", "Mean", true)}, vec({10}), "p2"))), vec({7}));
    SerializedFilter sent = filter("m", "Mean", true);
    sent.state = Value::json(wire::Json(wire::JsonObject{{"mean", wire::Json(4.0)}}));
    EXPECT_EQ(inline_output(worker.execute_plan(plan_of({sent}, vec({10}), "p3"))), vec({6}));
    EXPECT_EQ(*worker.library().get_state("m"), sent.state);
}

// The library counts each shipped filter's pickled bytes and its state; past
// its bound the least recently used node goes. A plan from a peer that names
// it without sending it fails naming it; one that sends it again runs.
TEST_F(WorkerPythonTest, ADroppedNodeMustBeSentAgain) {
    auto fit = [&](const std::string& id) {
        SerializedPlan plan = plan_of({filter(id, "Mean", true)}, vec({1, 2, 6}), "fit-" + id);
        plan.mode = ExecutionMode::fit();
        return worker.execute_plan(plan);
    };
    ASSERT_TRUE(fit("m0").is_success());
    const std::uint64_t one = worker.library().held_bytes();
    EXPECT_GT(one, filter("m0", "Mean", true).pickled_filter.size());
    worker.set_library_bound(LibraryBound{2 * one + one / 2, kLibraryMaxIdle, {}, {}});
    ASSERT_TRUE(fit("m1").is_success());
    ASSERT_TRUE(fit("m2").is_success());
    EXPECT_LE(worker.library().held_bytes(), 2 * one + one / 2);
    EXPECT_EQ(worker.library().get("m0"), nullptr);
    EXPECT_EQ(worker.library().get_state("m0"), nullptr);

    PlanResult named = worker.execute_plan(chain_plan({"m0"}, "named"));
    ASSERT_FALSE(named.is_success());
    EXPECT_TRUE(named.as_failed()->error.starts_with("node `m0` has no filter on this worker")) << named.as_failed()->error;
    SerializedFilter sent = filter("m0", "Mean", true);
    sent.state = Value::json(wire::Json(wire::JsonObject{{"mean", wire::Json(3.0)}}));
    EXPECT_EQ(inline_output(worker.execute_plan(plan_of({sent}, vec({10}), "sent"))), vec({7}));
}

// A bytes state is loaded into the child, where it replaces the pickled filter.
TEST_F(WorkerPythonTest, BytesStateIsLoadedIntoTheChild) {
    SerializedFilter s = filter("s", "Scale2");
    s.state = Value::bytes(pickled("scale3"));
    EXPECT_EQ(inline_output(worker.execute_plan(plan_of({s}, vec({1, 2})))), vec({3, 6}));
}

TEST_F(WorkerPythonTest, BatchedFitRefitsEachBatchAndReportsTheLastStates) {
    SerializedPlan plan = plan_of({filter("c", "BatchCount", true)}, vec(std::vector<double>(100, 1.0)));
    plan.mode = ExecutionMode::fit(std::nullopt, 32);
    PlanResult r = worker.execute_plan(plan);
    // Batches of 32, 32, 32 and 4 values: the output and state are the last batch's.
    EXPECT_EQ(inline_output(r), vec({10, 10, 10, 10}));
    ASSERT_TRUE(r.is_success());
    const Value expected = Value::json(wire::Json(wire::JsonObject{{"labels", wire::Json()}, {"n", wire::Json(4u)}}));
    EXPECT_EQ(r.as_success()->states.at("c"), expected);
    EXPECT_EQ(*worker.library().get_state("c"), expected);
}

TEST_F(WorkerPythonTest, BatchedFitRefusals) {
    SerializedPlan empty;
    empty.mode = ExecutionMode::fit(std::nullopt, 8);
    EXPECT_EQ(worker.execute_plan(empty).as_failed()->error, "no filters found");

    worker.library().register_filter("cpp", testing::adder(1));
    SerializedPlan cpp = chain_plan({"cpp"});
    cpp.mode = ExecutionMode::fit(std::nullopt, 8);
    EXPECT_EQ(worker.execute_plan(cpp).as_failed()->error, "batched_fit requires SubprocessFilter");
}

// The state cache is keyed by the filter's configuration and the input: the
// same filter fitted again on the same input is not asked to fit.
TEST_F(WorkerPythonTest, SecondPlainFitOfTheSameFilterAndInputTakesTheCachedState) {
    const std::filesystem::path log = root.path() / "fits.log";
    ::setenv("VORN_TEST_FIT_LOG", log.c_str(), 1);
    for (const char* id : {"p1", "p2"}) {
        SerializedPlan plan = plan_of({filter("f", "FitLogger", true)}, vec({1}), id);
        plan.mode = ExecutionMode::fit();
        PlanResult r = worker.execute_plan(plan);
        ASSERT_TRUE(r.is_success()) << r.debug();
        EXPECT_EQ(r.as_success()->states.at("f"),
                  Value::json(wire::Json(wire::JsonObject{{"fitted", wire::Json(true)}})));
    }
    EXPECT_EQ(read_file(log), "fit\n");
    ::unsetenv("VORN_TEST_FIT_LOG");
}

// Another filter sent later under the same node id is fitted anew, never
// handed the first filter's cached state.
TEST_F(WorkerPythonTest, AnotherFilterUnderTheSameIdIsNotGivenTheCachedState) {
    SerializedPlan first = plan_of({filter("f", "Mean", true)}, vec({1, 2, 6}), "p1");
    first.mode = ExecutionMode::fit();
    ASSERT_TRUE(worker.execute_plan(first).is_success());
    SerializedPlan second = plan_of({filter("f", "BatchCount", true)}, vec({1, 2, 6}), "p2");
    second.mode = ExecutionMode::fit();
    PlanResult r = worker.execute_plan(second);
    ASSERT_TRUE(r.is_success()) << r.debug();
    EXPECT_EQ(r.as_success()->states.at("f"),
              Value::json(wire::Json(wire::JsonObject{{"labels", wire::Json()}, {"n", wire::Json(3u)}})));
}

TEST_F(WorkerPythonTest, KilledChildFailsThePlanAndTheNextPlanRuns) {
    PlanResult killed = worker.execute_plan(plan_of({filter("k", "Killer")}, vec({1})));
    ASSERT_FALSE(killed.is_success());
    EXPECT_NE(killed.as_failed()->error.find("python process closed stdout (crashed?)"), std::string::npos)
        << killed.as_failed()->error;
    EXPECT_EQ(inline_output(worker.execute_plan(plan_of({filter("k", "AddOne")}, vec({1})))), vec({2}));
}

// A referenced input of more than 1,024 rows runs chunk by chunk; a filter
// that asks for the whole input (a barrier) still gets it whole, once, as
// locally, and a filter that evolves carries its output on to the next chunk.
TEST_F(WorkerPythonTest, LargeReferencedInputKeepsEachFiltersStreamMode) {
    auto shared = std::make_shared<LocalDataStore>(root.path() / "shared");
    worker.set_shared_store(shared);
    constexpr std::uint64_t kRows = 2500;
    std::vector<double> values(kRows);
    for (std::uint64_t i = 0; i < kRows; ++i) values[i] = double(i);
    auto ref = shared->put(CacheKey::hash_data("big"), Value::tensor(values, {kRows}));
    ASSERT_TRUE(ref) << ref.error().message();
    auto referenced = [&](std::vector<SerializedFilter> filters) {
        SerializedPlan plan = plan_of(std::move(filters), Value::empty());
        plan.input = InputSource::reference(*ref);
        return plan;
    };
    testing::LogCapture log;

    std::vector<double> sorted_down(kRows);
    for (std::uint64_t i = 0; i < kRows; ++i) sorted_down[i] = double(kRows - i);  // +1, then sorted down
    EXPECT_EQ(inline_output(worker.execute_plan(referenced({filter("a", "AddOne"), filter("s", "SortDown")}))),
              Value::tensor(sorted_down, {kRows}));

    // Evolving: the last chunk's sums go on from the chunks before it.
    std::vector<double> last_sums;
    double total = 0;
    for (std::uint64_t i = 0; i < kRows; ++i) {
        total += double(i);
        if (i >= 2048) last_sums.push_back(total);
    }
    SerializedFilter sums = filter("r", "RunningSum", true);
    sums.state = vec({0});
    EXPECT_EQ(inline_output(worker.execute_plan(referenced({sums}))), vec(last_sums));
    std::size_t streamed = 0;
    for (const auto& line : log.lines()) streamed += line.starts_with("info: Streamed 3 chunks (2500 rows) in ");
    EXPECT_EQ(streamed, 2u) << ::testing::PrintToString(log.lines());
}

// A fitted model (a Python object, held pickled) is given to the child of a
// run in chunks once, not with every chunk: it is unpickled once per run.
TEST_F(WorkerPythonTest, AModelRunInChunksIsUnpickledOnce) {
    const std::filesystem::path log = root.path() / "unpickles.log";
    ::setenv("VORN_TEST_FIT_LOG", log.c_str(), 1);
    SerializedPlan fit = plan_of({filter("m", "CountedFit", true)}, vec({1}), "fit");
    fit.mode = ExecutionMode::fit();
    PlanResult fitted = worker.execute_plan(fit);
    ASSERT_TRUE(fitted.is_success()) << fitted.debug();
    const Value model = fitted.as_success()->states.at("m").clone();
    ASSERT_TRUE(model.is_json() && model.as_json().get(std::string(host::kPickleKey))) << model.fmt();
    std::filesystem::remove(log);

    auto shared = std::make_shared<LocalDataStore>(root.path() / "shared");
    worker.set_shared_store(shared);
    constexpr std::uint64_t kRows = 2500;
    std::vector<double> values(kRows);
    for (std::uint64_t i = 0; i < kRows; ++i) values[i] = double(i);
    auto ref = shared->put(CacheKey::hash_data("rows"), Value::tensor(values, {kRows}));
    ASSERT_TRUE(ref) << ref.error().message();
    SerializedFilter m = filter("m", "CountedFit", true);
    m.state = model.clone();
    SerializedPlan plan = plan_of({m}, Value::empty(), "chunks");
    plan.input = InputSource::reference(*ref);
    // The last chunk's output: rows 2048 on, doubled.
    std::vector<double> last;
    for (std::uint64_t i = 2048; i < kRows; ++i) last.push_back(2.0 * double(i));
    EXPECT_EQ(inline_output(worker.execute_plan(plan)), vec(last));
    EXPECT_EQ(read_file(log), "unpickled\n");
    ::unsetenv("VORN_TEST_FIT_LOG");
}

TEST_F(WorkerPythonTest, FilterThatCannotBeLoadedFailsThePlanAndRegistersNothing) {
    SerializedFilter broken = filter("x", "AddOne");
    broken.pickled_filter = {1, 2, 3};
    PlanResult r = worker.execute_plan(plan_of({broken}, vec({1})));
    ASSERT_FALSE(r.is_success());
    EXPECT_TRUE(r.as_failed()->error.starts_with("LOAD failed: ")) << r.as_failed()->error;
    EXPECT_EQ(worker.library().get("x"), nullptr);
}

TEST_F(WorkerPythonTest, MalformedPredecessorsStartNoChild) {
    SerializedPlan plan = plan_of({filter("a", "AddOne")}, vec({1}));
    plan.metadata = wire::Json(wire::JsonObject{{"predecessors", wire::Json("a")}});
    PlanResult r = worker.execute_plan(plan);
    ASSERT_FALSE(r.is_success());
    EXPECT_EQ(r.as_failed()->error, "invalid \"predecessors\" in plan metadata: not an object");
    EXPECT_EQ(worker.library().get("a"), nullptr);
}

TEST_F(WorkerPythonTest, MissingInterpreterFailsThePlan) {
    testing::TempRoot empty_dir;
    testing::ScopedPath path(empty_dir.path().string());
    PlanResult r = worker.execute_plan(plan_of({filter("a", "AddOne")}, vec({1})));
    ASSERT_FALSE(r.is_success());
    EXPECT_TRUE(r.as_failed()->error.starts_with("failed to spawn python: ")) << r.as_failed()->error;
}

class StreamPythonTest : public testing::PythonWorkerTest {
protected:
    testing::TempRoot root;
    std::unique_ptr<ServerState> state = testing::make_state(root.path());

    std::optional<StreamMessage> send(StreamMessage m) { return handle_stream_message(std::move(m), *state); }
    StreamMessage begin(std::vector<SerializedFilter> filters) {
        std::vector<std::string> ids;
        for (const auto& f : filters) ids.push_back(f.node_id);
        SerializedPlan plan = chain_plan(ids);
        plan.filters = std::move(filters);
        return StreamMessage{StreamMessage::StreamBegin{"s", "p1", 2, Box<SerializedPlan>(std::move(plan))}};
    }
};

TEST_F(StreamPythonTest, ChunksRunThroughTheStreamsChild) {
    SerializedFilter m = filter("m", "Mean", true);
    m.state = Value::json(wire::Json(wire::JsonObject{{"mean", wire::Json(1.0)}}));
    EXPECT_FALSE(send(begin({filter("a", "AddOne"), m})));
    for (std::uint64_t i = 0; i < 2; ++i) {
        auto answer = send(StreamMessage{StreamMessage::ChunkData{"s", i, vec({double(i)})}});
        ASSERT_TRUE(answer && answer->is<StreamMessage::ChunkResult>());
        EXPECT_EQ(answer->as<StreamMessage::ChunkResult>().value, vec({double(i)}));
    }
    auto done = send(StreamMessage{StreamMessage::StreamEnd{"s"}});
    ASSERT_TRUE(done && done->is<StreamMessage::StreamComplete>());
    EXPECT_TRUE(done->as<StreamMessage::StreamComplete>().result.is_success());
}

// A stream's fitted model goes to its child once, whatever its chunks: each
// chunk's FORWARD names the state the child holds, and the child unpickles
// it once. The next stream (its own child) is given it once too.
TEST_F(StreamPythonTest, AStreamedModelIsUnpickledOncePerStream) {
    const std::filesystem::path log = root.path() / "unpickles.log";
    ::setenv("VORN_TEST_FIT_LOG", log.c_str(), 1);
    // The state as a worker's fit leaves it: the object's pickle.
    const Value model = Value::json(wire::Json(wire::JsonObject{
        {std::string(host::kPickleKey), wire::Json(wire::base64_encode(pickled("counted3")))}}));
    for (int stream = 1; stream <= 2; ++stream) {
        SerializedFilter m = filter("m", "CountedFit", true);
        m.state = model.clone();
        EXPECT_FALSE(send(begin({m})));
        for (std::uint64_t i = 0; i < 6; ++i) {
            auto answer = send(StreamMessage{StreamMessage::ChunkData{"s", i, vec({double(i)})}});
            ASSERT_TRUE(answer && answer->is<StreamMessage::ChunkResult>());
            EXPECT_EQ(answer->as<StreamMessage::ChunkResult>().value, vec({3.0 * double(i)}));
        }
        auto done = send(StreamMessage{StreamMessage::StreamEnd{"s"}});
        ASSERT_TRUE(done && done->is<StreamMessage::StreamComplete>());
        EXPECT_TRUE(done->as<StreamMessage::StreamComplete>().result.is_success());
        std::string expected;
        for (int k = 0; k < stream; ++k) expected += "unpickled\n";
        EXPECT_EQ(read_file(log), expected);
    }
    ::unsetenv("VORN_TEST_FIT_LOG");
}

// A stream keeps each filter's own stream mode: a barrier answers no chunk
// and gets them all at the end, an evolving filter runs each chunk with its
// output for the chunk before.
TEST_F(StreamPythonTest, BarrierAndEvolvingFiltersStreamAsTheyAsk) {
    EXPECT_FALSE(send(begin({filter("a", "AddOne"), filter("s", "SortDown")})));
    for (std::uint64_t i = 0; i < 3; ++i)
        EXPECT_FALSE(send(StreamMessage{StreamMessage::ChunkData{"s", i, vec({double(2 * i), double(2 * i + 1)})}}));
    auto done = send(StreamMessage{StreamMessage::StreamEnd{"s"}});
    ASSERT_TRUE(done && done->is<StreamMessage::StreamComplete>());
    const PlanResult& whole = done->as<StreamMessage::StreamComplete>().result;
    ASSERT_TRUE(whole.is_success()) << whole.debug();
    EXPECT_EQ(std::get<OutputDelivery::Inline>(whole.as_success()->output.v).value, vec({6, 5, 4, 3, 2, 1}));

    SerializedFilter sums = filter("r", "RunningSum", true);
    sums.state = vec({10});
    EXPECT_FALSE(send(begin({sums})));
    const std::vector<Value> expected = {vec({11, 13}), vec({16, 20}), vec({25})};
    const std::vector<Value> chunks = {vec({1, 2}), vec({3, 4}), vec({5})};
    for (std::uint64_t i = 0; i < chunks.size(); ++i) {
        auto answer = send(StreamMessage{StreamMessage::ChunkData{"s", i, chunks[i].clone()}});
        ASSERT_TRUE(answer && answer->is<StreamMessage::ChunkResult>());
        EXPECT_EQ(answer->as<StreamMessage::ChunkResult>().value, expected[i]) << i;
    }
    auto end = send(StreamMessage{StreamMessage::StreamEnd{"s"}});
    ASSERT_TRUE(end && end->is<StreamMessage::StreamComplete>());
    EXPECT_TRUE(end->as<StreamMessage::StreamComplete>().result.is_success());
}

// Chunks that hold no values (rows without columns: a DataFrame without
// columns, lists of empty rows) travel to the child and back as any other:
// each is announced to the child before its turn, as a stream's chunks are,
// and its turn then finds the announced command by its bytes, of which it
// has none.
TEST_F(StreamPythonTest, ChunksWithoutValuesRunThroughTheAnnouncedChild) {
    EXPECT_FALSE(send(begin({filter("a", "Same")})));
    struct Case {
        std::vector<std::uint64_t> shape;
        std::vector<std::uint64_t> returned;  // as the local conversion reads what the filter returns
    };
    const std::vector<Case> cases = {{{1, 0}, {1, 0}}, {{1, 0}, {1, 0}}, {{3, 0}, {3, 0}}, {{0, 2}, {0, 0}}};
    for (std::uint64_t i = 0; i < cases.size(); ++i) {
        StreamMessage::ChunkData chunk{"s", i, Value::tensor({}, cases[i].shape)};
        EXPECT_TRUE(announce_chunk(chunk, *state)) << i;
        auto answer = send(StreamMessage{std::move(chunk)});
        ASSERT_TRUE(answer && answer->is<StreamMessage::ChunkResult>()) << i;
        EXPECT_EQ(answer->as<StreamMessage::ChunkResult>().value, Value::tensor({}, cases[i].returned)) << i;
    }
    auto done = send(StreamMessage{StreamMessage::StreamEnd{"s"}});
    ASSERT_TRUE(done && done->is<StreamMessage::StreamComplete>());
    EXPECT_TRUE(done->as<StreamMessage::StreamComplete>().result.is_success());
}

TEST_F(StreamPythonTest, InterpreterThatCannotStartFailsTheBeginAndOpensNoStream) {
    testing::TempRoot empty_dir;
    testing::ScopedPath path(empty_dir.path().string());
    auto answer = send(begin({filter("a", "AddOne")}));
    ASSERT_TRUE(answer && answer->is<StreamMessage::StreamComplete>());
    const PlanResult& r = answer->as<StreamMessage::StreamComplete>().result;
    ASSERT_FALSE(r.is_success());
    EXPECT_TRUE(r.as_failed()->error.starts_with("failed to spawn python: ")) << r.as_failed()->error;
    auto chunk = send(StreamMessage{StreamMessage::ChunkData{"s", 0, vec({1})}});
    EXPECT_EQ(chunk->as<StreamMessage::StreamComplete>().result, PlanResult::failed("unknown stream_id", 0));
}


}  // namespace
}  // namespace vorn::server
