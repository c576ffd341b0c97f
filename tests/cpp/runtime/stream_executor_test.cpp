// StreamExecutor: chunks through independent, evolving and barrier stages,
// flush of held-back chunks, barrier concatenation and failures mid-stream.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn/runtime/stream_executor.hpp"

namespace vorn::runtime {
namespace {

// Builds a one-dimensional tensor. The size is read before xs is moved from, since afterwards it
// would no longer be reliable.
Value vec(std::vector<double> xs) {
    const auto n = static_cast<std::uint64_t>(xs.size());
    return Value::tensor(std::move(xs), {n});
}

// Reads the first element only. On an empty tensor at() throws rather than reading out of bounds.
double scalar(const Value& v) { return v.as_tensor().values.at(0); }

// A stage whose forward is given by the test; it records every (input, state)
// pair it was called with.
class ScriptedFilter : public Filter {
public:
    using Forward = std::function<Result<Value>(const Value&, const Value&)>;

    ScriptedFilter(StreamMode mode, Forward fn) : mode_(mode), fn_(std::move(fn)) {}

    // The hash is the same for every scripted filter, whatever its mode or function, so it cannot
    // tell two of them apart.
    Hash32 config_hash() const override { return Hash32{}; }
    Result<Value> fit(const Value&, const Value*) override { return Value::empty(); }
    Result<Value> forward(const Value& x, const Value& state) override {
        // The call is recorded before the function runs, so forwards that fail or throw are
        // counted too.
        calls.push_back({x, state});
        return fn_(x, state);
    }
    // The metadata is built afresh from mode_ on each call, which is what lets set_mode take
    // effect in the middle of a stream.
    FilterMeta meta() const override {
        FilterMeta m;
        m.name = "scripted";
        m.stream_mode = mode_;
        return m;
    }

    void set_mode(StreamMode mode) { mode_ = mode; }

    struct Call {
        Value input;
        Value state;
    };
    // Holds copies in call order, so a test can check what a stage was handed after the executor
    // has moved on.
    std::vector<Call> calls;

private:
    StreamMode mode_;
    Forward fn_;
};

// Adds the state's first value to every element of the input.
Result<Value> add_state(const Value& x, const Value& state) {
    // The input is const, so the sum is made in a copy that keeps the input's shape.
    Tensor t = x.as_tensor();
    // A state that is not a tensor, such as the default of stage(), adds nothing.
    const double d = state.is_tensor() ? scalar(state) : 0.0;
    for (double& v : t.values) v += d;
    return Value(std::move(t));
}

// Ignores the state, for tests where only the route of the chunks matters.
Result<Value> identity(const Value& x, const Value&) { return x; }

// Both members refer to the same filter object: the executor runs it through fitted, while the
// test reads its calls or changes its mode through filter.
struct Stage {
    std::shared_ptr<ScriptedFilter> filter;
    FittedFilter fitted;
};

// The pointer f goes into both the Stage and its FittedFilter. The id given here is the node name
// that appears in error messages.
Stage stage(std::string id, StreamMode mode, ScriptedFilter::Forward fn, Value state = Value::empty()) {
    auto f = std::make_shared<ScriptedFilter>(mode, std::move(fn));
    return {f, FittedFilter{std::move(id), std::move(state), f}};
}

// With no stage to hold anything back, flush has nothing to give and returns an empty optional. It
// does not count as a chunk either, so the count stays 1.
TEST(StreamExecutorTest, WithoutStagesChunksPassUnchanged) {
    StreamExecutor exec({});
    auto out = exec.process_chunk(vec({1, 2}));
    ASSERT_TRUE(out.has_value() && out->has_value());
    EXPECT_EQ(**out, vec({1, 2}));
    auto done = exec.flush();
    ASSERT_TRUE(done.has_value());
    EXPECT_FALSE(done->has_value());
    EXPECT_EQ(exec.chunk_count(), 1U);
}

TEST(StreamExecutorTest, IndependentStagesProcessEachChunkWithTheirFittedState) {
    Stage a = stage("a", StreamMode::independent(), add_state, vec({10}));
    Stage b = stage("b", StreamMode::independent(), add_state, vec({100}));
    StreamExecutor exec({a.fitted, b.fitted});
    for (double c : {1.0, 2.0, 3.0}) {
        auto out = exec.process_chunk(vec({c}));
        ASSERT_TRUE(out.has_value() && out->has_value());
        // Each chunk passes both stages in order: 1 becomes 11 at a and 111 at b.
        EXPECT_EQ(scalar(**out), c + 110);
    }
    // Unlike an evolving stage, an independent one is handed its fitted state for every chunk,
    // never its own last output.
    for (const auto& call : a.filter->calls) EXPECT_EQ(call.state, vec({10}));
    auto done = exec.flush();
    ASSERT_TRUE(done.has_value());
    EXPECT_FALSE(done->has_value());
    EXPECT_EQ(a.filter->calls.size(), 3U);  // flush ran nothing
}

// The fitted state serves the first chunk only: 1 + 1000 = 1001. After that the last output is the
// state, so 2 + 1001 = 1003 and 3 + 1003 = 1006.
TEST(StreamExecutorTest, EvolvingStageCarriesItsOutputAsTheNextState) {
    Stage e = stage("e", StreamMode::evolving(0), add_state, vec({1000}));
    StreamExecutor exec({e.fitted});
    std::vector<double> outputs;
    for (double c : {1.0, 2.0, 3.0}) outputs.push_back(scalar(**exec.process_chunk(vec({c}))));
    EXPECT_EQ(outputs, (std::vector<double>{1001, 1003, 1006}));
    ASSERT_EQ(e.filter->calls.size(), 3U);
    EXPECT_EQ(e.filter->calls[0].state, vec({1000}));
    EXPECT_EQ(e.filter->calls[1].state, vec({1001}));
    EXPECT_EQ(e.filter->calls[2].state, vec({1003}));
    // The states are indexed by stage position, and the carried value is the latest output, ready
    // for a next chunk.
    EXPECT_EQ(exec.states()[0].carried, std::optional<Value>(vec({1006})));
}

TEST(StreamExecutorTest, BarrierHoldsChunksUntilFlushThenLaterStagesRun) {
    Stage first = stage("first", StreamMode::independent(), add_state, vec({1}));
    // Summing the joined input gives a result that is only right if the barrier sees all chunks in
    // a single call.
    Stage barrier = stage("barrier", StreamMode::barrier(), [](const Value& x, const Value&) -> Result<Value> {
        double sum = 0;
        for (double v : x.as_tensor().values) sum += v;
        return vec({sum});
    });
    // An evolving stage behind the barrier never saw a chunk: it runs with its fitted state.
    Stage last = stage("last", StreamMode::evolving(0), add_state, vec({0.5}));
    StreamExecutor exec({first.fitted, barrier.fitted, last.fitted});

    for (double c : {1.0, 2.0, 3.0}) {
        auto out = exec.process_chunk(vec({c}));
        // A held-back chunk is a success with an empty optional. Only the outer check would reveal
        // a failure.
        ASSERT_TRUE(out.has_value());
        EXPECT_FALSE(out->has_value());
    }
    EXPECT_EQ(first.filter->calls.size(), 3U);
    EXPECT_TRUE(barrier.filter->calls.empty());
    EXPECT_EQ(exec.states()[1].buffer.size(), 3U);

    // Flush joins the buffered chunks, runs the barrier once and sends its output through the
    // stages behind it. The first stage made 2, 3 and 4, the barrier sums them to 9 and the last
    // adds 0.5.
    auto done = exec.flush();
    ASSERT_TRUE(done.has_value() && done->has_value());
    EXPECT_EQ(**done, vec({2 + 3 + 4 + 0.5}));
    ASSERT_EQ(barrier.filter->calls.size(), 1U);
    EXPECT_EQ(barrier.filter->calls[0].input, Value::tensor({2, 3, 4}, {3}));
    EXPECT_EQ(last.filter->calls.at(0).state, vec({0.5}));
    // A flush that succeeds empties the buffer, so the same chunks are not joined again by a later
    // one.
    EXPECT_TRUE(exec.states()[1].buffer.empty());
    EXPECT_EQ(first.filter->calls.size(), 3U);  // stages before the barrier do nothing at flush
}

TEST(StreamExecutorTest, ConcatenatesBarrierChunksRowWise) {
    struct Case {
        const char* name;
        std::vector<Value> chunks;
        Value expected;
    };
    // Rows add up and the width must agree: [2, 3] and [1, 3] join to [3, 3]. A chunk with zero
    // rows adds nothing and does not decide the shape while another chunk has rows, so [1, 1],
    // [0], [1, 1] gives [2, 1]. Rows without columns still count as rows: [1, 0] and [2, 0] give
    // [3, 0].
    const Case cases[] = {
        {"rows of width 3", {Value::tensor({1, 2, 3, 4, 5, 6}, {2, 3}), Value::tensor({7, 8, 9}, {1, 3})},
         Value::tensor({1, 2, 3, 4, 5, 6, 7, 8, 9}, {3, 3})},
        {"vectors", {vec({1, 2, 3}), vec({4, 5})}, Value::tensor({1, 2, 3, 4, 5}, {5})},
        // Rows of one value stay rows, as a forward of the whole input hands
        // them: a one-column input is no vector.
        {"rows of one value", {Value::tensor({1, 2}, {2, 1}), Value::tensor({3}, {1, 1})},
         Value::tensor({1, 2, 3}, {3, 1})},
        {"one chunk of rows of one value", {Value::tensor({1, 2, 3}, {3, 1})}, Value::tensor({1, 2, 3}, {3, 1})},
        {"rows of one value beside an emptied vector",
         {Value::tensor({1}, {1, 1}), vec({}), Value::tensor({2}, {1, 1})}, Value::tensor({1, 2}, {2, 1})},
        {"vectors beside emptied rows of one value", {vec({1, 2}), Value::tensor({}, {0, 1}), vec({3})},
         Value::tensor({1, 2, 3}, {3})},
        {"rows without values beside emptied rows of one value", {Value::tensor({}, {2, 0}), Value::tensor({}, {0, 1})},
         Value::tensor({}, {2, 0})},
        {"one chunk", {Value::tensor({1, 2}, {1, 2})}, Value::tensor({1, 2}, {1, 2})},
        {"rows without columns", {Value::tensor({}, {1, 0}), Value::tensor({}, {2, 0})}, Value::tensor({}, {3, 0})},
        // A filter before the barrier that drops every row of a chunk gives
        // [0, 0]: it adds nothing, whatever the others' width.
        {"first chunk emptied", {Value::tensor({}, {0, 0}), Value::tensor({1, 2}, {1, 2})}, Value::tensor({1, 2}, {1, 2})},
        {"middle chunk emptied", {vec({1}), Value::tensor({}, {0, 0}), vec({2, 3})}, Value::tensor({1, 2, 3}, {3})},
        {"last chunk emptied", {Value::tensor({1, 2, 3}, {1, 3}), Value::tensor({}, {0, 3}), Value::tensor({}, {0, 0})},
         Value::tensor({1, 2, 3}, {1, 3})},
        {"every chunk emptied", {Value::tensor({}, {0, 0}), Value::tensor({}, {0, 0})}, Value::tensor({}, {0, 0})},
        {"emptied beside rows without columns", {Value::tensor({}, {0, 0}), Value::tensor({}, {2, 0})},
         Value::tensor({}, {2, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The join is called directly here, without an executor. The first argument is the node id
        // used in its error messages.
        auto joined = concat_barrier_buffer("b", c.chunks);
        ASSERT_TRUE(joined.has_value()) << joined.error().message();
        // The join yields a tensor, which is wrapped so that shape and values are compared
        // together.
        EXPECT_EQ(Value(*joined), c.expected);
    }
}

TEST(StreamExecutorTest, RefusesBarrierChunksOfDifferentWidths) {
    struct Case {
        const char* name;
        std::vector<Value> chunks;
        // The tail of the error message: the two widths that clash, with a vector marked as such
        // because its width of 1 would otherwise look like that of one-column rows.
        const char* widths;
    };
    // A vector and rows of one value hold one value a row each, but a forward
    // of the whole input is handed one or the other, never both.
    const Case cases[] = {
        {"rows of 3 then a vector", {Value::tensor({1, 2, 3, 4, 5, 6}, {2, 3}), vec({7, 8, 9, 10})},
         "3 and 1 (a vector)"},
        {"rows of 2 then rows of 3", {Value::tensor({1, 2}, {1, 2}), Value::tensor({3, 4, 5}, {1, 3})}, "2 and 3"},
        {"rows of one value then a vector", {Value::tensor({1, 2}, {2, 1}), vec({3})}, "1 and 1 (a vector)"},
        {"a vector then rows of one value", {vec({1, 2}), Value::tensor({3}, {1, 1})}, "1 (a vector) and 1"},
        {"a vector, an emptied chunk, then rows of one value",
         {vec({1}), Value::tensor({}, {0, 0}), Value::tensor({2}, {1, 1})}, "1 (a vector) and 1"},
        {"rows without values then rows of one value", {Value::tensor({}, {1, 0}), Value::tensor({1}, {1, 1})},
         "0 and 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stage barrier = stage("join", StreamMode::barrier(), identity);
        StreamExecutor exec({barrier.fitted});
        // Chunks that do not fit together are accepted one by one. The widths are compared only
        // when flush joins them.
        for (const Value& chunk : c.chunks) ASSERT_TRUE(exec.process_chunk(chunk).has_value());
        // The second attempt shows that a failed join changes nothing: the same chunks are still
        // there and give the same message.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto done = exec.flush();
            ASSERT_FALSE(done.has_value());
            EXPECT_EQ(done.error().message(),
                      std::string("execution error at node `join`: barrier chunks have different widths: ") + c.widths);
        }
        // The join fails before the filter runs, so no forward sees a partial input.
        EXPECT_TRUE(barrier.filter->calls.empty());
        EXPECT_EQ(exec.states()[0].buffer.size(), c.chunks.size());
    }
}

// The joined shape is made from the row counts and the width, then checked against the number of
// values. A chunk of shape [1, 3, 4] gives [1, 3], which covers 3 of its 12 values, and a chunk
// without dimensions brings a value but no row. Such joins are refused rather than returned with a
// shape that does not match the data.
TEST(StreamExecutorTest, RefusesBarrierJoinsWhoseShapeWouldMissValues) {
    struct Case {
        const char* name;
        std::vector<Value> chunks;
        const char* message;
    };
    const Case cases[] = {
        {"chunk without dimensions", {vec({1, 2}), Value::tensor({3}, {})},
         "execution error at node `b`: barrier chunks do not join into one tensor: shape [2] for 3 values"},
        {"only chunks without dimensions", {Value::tensor({1}, {}), Value::tensor({2}, {})},
         "execution error at node `b`: barrier chunks do not join into one tensor: shape [0] for 2 values"},
        {"three dimensions", {Value::tensor(std::vector<double>(12, 1.0), {1, 3, 4})},
         "execution error at node `b`: barrier chunks do not join into one tensor: shape [1, 3] for 12 values"},
        {"chunk whose own shape is short", {Value::tensor({1, 2, 3}, {1, 2})},
         "execution error at node `b`: barrier chunks do not join into one tensor: shape [1, 2] for 3 values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto joined = concat_barrier_buffer("b", c.chunks);
        ASSERT_FALSE(joined.has_value());
        EXPECT_EQ(joined.error().message(), c.message);
    }
}

// The stream mode comes from meta(), so a throw there has to be caught just like one from forward.
TEST(StreamExecutorTest, AThrowingStreamModeBecomesAnExecutionError) {
    class ThrowingMeta : public Filter {
    public:
        Hash32 config_hash() const override { return Hash32{}; }
        Result<Value> fit(const Value&, const Value*) override { return Value::empty(); }
        Result<Value> forward(const Value& x, const Value&) override { return x; }
        // A plain string is thrown, not a std::exception, and its text must still reach the
        // message.
        FilterMeta meta() const override { throw std::string("no meta today"); }
    };
    StreamExecutor exec({FittedFilter{"m", Value::empty(), std::make_shared<ThrowingMeta>()}});
    auto out = exec.process_chunk(vec({1}));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "execution error at node `m`: filter panicked: no meta today");
    // Flush asks for the mode as well, so it fails in the same way although no chunk was ever held
    // back.
    auto done = exec.flush();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "execution error at node `m`: filter panicked: no meta today");
}

// A barrier buffers values of any kind and only finds out at flush that they cannot be joined.
// This message carries no node name, unlike the one for different widths.
TEST(StreamExecutorTest, NonTensorInTheBarrierBufferFailsEveryFlush) {
    Stage barrier = stage("b", StreamMode::barrier(), identity);
    Stage after = stage("after", StreamMode::independent(), identity);
    StreamExecutor exec({barrier.fitted, after.fitted});
    ASSERT_TRUE(exec.process_chunk(vec({1})).has_value());
    ASSERT_TRUE(exec.process_chunk(Value::json(wire::Json("x"))).has_value());
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto done = exec.flush();
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().message(), "barrier buffer contains non-tensor values");
    }
    // Both chunks stay buffered after the failures, so a later flush meets the same JSON value
    // again. The stage behind the barrier is never reached.
    EXPECT_EQ(exec.states()[0].buffer.size(), 2U);
    EXPECT_TRUE(after.filter->calls.empty());
}

TEST(StreamExecutorTest, AFailedChunkLeavesTheExecutorUsable) {
    int calls = 0;
    Stage before = stage("before", StreamMode::evolving(0), add_state, vec({0}));
    Stage flaky = stage("flaky", StreamMode::evolving(0), [&](const Value& x, const Value& s) -> Result<Value> {
        // The counter is captured by reference and fails the third call only, so the fourth chunk
        // shows whether the executor has recovered.
        if (++calls == 3) return std::unexpected(VornError::execution("flaky", "bad chunk"));
        return add_state(x, s);
    }, vec({0}));
    StreamExecutor exec({before.fitted, flaky.fitted});
    ASSERT_TRUE(exec.process_chunk(vec({1})).has_value());  // before carries 1, flaky carries 1
    ASSERT_TRUE(exec.process_chunk(vec({1})).has_value());  // before carries 2, flaky carries 3
    auto failed = exec.process_chunk(vec({1}));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "execution error at node `flaky`: bad chunk");
    // A chunk is counted even when one of its stages fails.
    EXPECT_EQ(exec.chunk_count(), 3U);
    // The stage in front advanced; the failing one kept its previous carried value.
    EXPECT_EQ(exec.states()[0].carried, std::optional<Value>(vec({3})));
    // The carried value is replaced only after a forward succeeds, so the failed call leaves the 3
    // from the second chunk in place.
    EXPECT_EQ(exec.states()[1].carried, std::optional<Value>(vec({3})));

    auto next = exec.process_chunk(vec({1}));
    ASSERT_TRUE(next.has_value() && next->has_value());
    EXPECT_EQ(exec.chunk_count(), 4U);
    // The first stage gives 1 + 3 = 4 and the second adds its kept 3. The failed chunk thus counts
    // in the first stage's state but not in the second's.
    EXPECT_EQ(**next, vec({4 + 3}));
}

TEST(StreamExecutorTest, AThrowingStageBecomesAnExecutionError) {
    struct Case {
        const char* name;
        // A function rather than a stored exception, so that each case can throw a different type.
        std::function<void()> thrower;
        const char* message;
    };
    // A std::exception gives its what() text. An int has no text to offer, so the message falls
    // back to "unknown panic".
    const Case cases[] = {
        {"std exception", [] { throw std::runtime_error("boom"); }, "execution error at node `t`: filter panicked: boom"},
        {"anything else", [] { throw 42; }, "execution error at node `t`: filter panicked: unknown panic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool fail = true;
        // The flag is captured by reference, so clearing it further down changes how the filter
        // already inside the executor behaves.
        Stage t = stage("t", StreamMode::independent(), [&](const Value& x, const Value&) -> Result<Value> {
            if (fail) c.thrower();
            return x;
        });
        StreamExecutor exec({t.fitted});
        auto out = exec.process_chunk(vec({1}));
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().message(), c.message);
        fail = false;
        // The same executor takes the next chunk, so a throw does not put it out of use.
        EXPECT_TRUE(exec.process_chunk(vec({2})).has_value());
    }
}

// The join succeeds here and the barrier's own forward throws, so flush must turn that into an
// error as well.
TEST(StreamExecutorTest, AThrowingStageAtFlushBecomesAnExecutionError) {
    Stage barrier = stage("b", StreamMode::barrier(), [](const Value&, const Value&) -> Result<Value> {
        throw std::runtime_error("flush boom");
    });
    StreamExecutor exec({barrier.fitted});
    ASSERT_TRUE(exec.process_chunk(vec({1})).has_value());
    auto done = exec.flush();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "execution error at node `b`: filter panicked: flush boom");
    // The buffer is empty once the forward has been tried, even though it threw. That differs from
    // a failed join, which keeps its chunks: a second flush could not run these again.
    EXPECT_TRUE(exec.states()[0].buffer.empty());
}

// The mode is not fixed when the executor is built. The first chunk passes straight through, the
// second is held because the filter has become a barrier by then, and flush returns only that
// second one.
TEST(StreamExecutorTest, ReadsTheStreamModeOnEveryChunk) {
    Stage s = stage("s", StreamMode::independent(), identity);
    StreamExecutor exec({s.fitted});
    EXPECT_TRUE(exec.process_chunk(vec({1}))->has_value());
    s.filter->set_mode(StreamMode::barrier());
    EXPECT_FALSE(exec.process_chunk(vec({2}))->has_value());
    auto done = exec.flush();
    ASSERT_TRUE(done.has_value() && done->has_value());
    EXPECT_EQ(**done, vec({2}));
}

// A minimal in-memory cache that counts its traffic.
class CountingCache : public CacheStore {
public:
    Result<std::optional<Value>> get(const CacheKey& key) override {
        // Counts hits and misses alike, so the total is the number of lookups.
        ++gets;
        auto it = entries.find(key.to_hex());
        // A miss is a successful Result with an empty optional inside. Returning an error would
        // mean that the cache itself had failed.
        if (it == entries.end()) return std::optional<Value>{};
        return std::optional<Value>(it->second);
    }
    // Putting the same key again overwrites its value, so the size of entries is the number of
    // distinct keys and not of puts.
    Status put(const CacheKey& key, const Value& value) override {
        entries[key.to_hex()] = value;
        return {};
    }
    Result<bool> exists(const CacheKey& key) override { return entries.contains(key.to_hex()); }
    Status remove(const CacheKey& key) override {
        entries.erase(key.to_hex());
        return {};
    }
    std::optional<EntryMeta> metadata(const CacheKey&) override { return std::nullopt; }

    // Keyed by the hex form of the key, so the map needs no ordering on CacheKey itself.
    std::map<std::string, Value> entries;
    int gets = 0;
};

TEST(StreamExecutorTest, OptionalCacheServesRepeatedChunksAndKeepsCheckpoints) {
    Stage ind = stage("ind", StreamMode::independent(), add_state, vec({1}));
    Stage evo = stage("evo", StreamMode::evolving(2), add_state, vec({0}));
    StreamExecutor exec({ind.fitted, evo.fitted});
    EXPECT_EQ(exec.cache(), nullptr);
    auto cache = std::make_shared<CountingCache>();
    // The cache is optional and set after construction. It goes in before the first chunk so that
    // all four are counted.
    exec.set_cache(cache);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(exec.process_chunk(vec({5}))->has_value());
    EXPECT_EQ(ind.filter->calls.size(), 1U);  // later identical chunks were cache hits
    // One lookup per chunk, all for the independent stage. The evolving stage makes none: its
    // output depends on the carried state as well as on the chunk, so equal chunks do not give
    // equal results.
    EXPECT_EQ(cache->gets, 4);
    // One output entry plus checkpoints after chunks 2 and 4.
    EXPECT_EQ(cache->entries.size(), 3U);
}

}  // namespace
}  // namespace vorn::runtime
