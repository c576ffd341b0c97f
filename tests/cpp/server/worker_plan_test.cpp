// Plans run by the worker over filters its library already holds (a plan
// without serialized filters starts no child): forward and fit outcomes,
// fitted states, inputs by reference and the refusal of one that cannot be
// read, the chunked run of a large referenced tensor, and registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "host/log_capture.hpp"
#include "runtime/runtime_test_filters.hpp"
#include "server_test_support.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/wire/log.hpp"

namespace vorn::server {
namespace {

using testing::chain_plan;
using testing::vec;

class WorkerPlanTest : public ::testing::Test {
protected:
    testing::TempRoot root;
    Worker worker{"w1", Capabilities{}, root.path()};
    void put(const std::string& id, FilterPtr f) { worker.library().register_filter(id, std::move(f)); }
};

// The inline output of a successful result (empty, and a failure, otherwise).
Value inline_output(const PlanResult& r) {
    EXPECT_TRUE(r.is_success()) << r.debug();
    if (!r.is_success()) return Value::empty();
    return std::get<OutputDelivery::Inline>(r.as_success()->output.v).value;
}

TEST_F(WorkerPlanTest, ForwardRunsTheChainOnTheInlineInput) {
    put("a", vorn::testing::add(1));
    put("b", vorn::testing::add(10));
    SerializedPlan plan = chain_plan({"a", "b"});
    plan.input = InputSource::inline_value(vec({1, 2}));
    PlanResult r = worker.execute_plan(plan);
    EXPECT_EQ(inline_output(r), vec({12, 13}));
    EXPECT_TRUE(r.as_success()->states.empty());
}

TEST_F(WorkerPlanTest, AbsentInputRunsOnTheEmptyValue) {
    put("a", vorn::testing::echo());
    EXPECT_EQ(inline_output(worker.execute_plan(chain_plan({"a"}))), Value::empty());
}

TEST_F(WorkerPlanTest, FitReportsOnlyFittedStatesAndKeepsThemInTheLibrary) {
    put("a", vorn::testing::add(1));
    put("s", vorn::testing::summer());
    SerializedPlan plan = chain_plan({"a", "s"});
    plan.input = InputSource::inline_value(vec({1, 2}));
    plan.mode = ExecutionMode::fit(vec({100}));
    PlanResult r = worker.execute_plan(plan);
    // a gives [2, 3]; s fits 2 + 3 + 100 and adds it.
    EXPECT_EQ(inline_output(r), vec({107, 108}));
    ASSERT_EQ(r.as_success()->states.size(), 1u);
    EXPECT_EQ(r.as_success()->states.at("s"), vec({105}));
    ASSERT_NE(worker.library().get_state("s"), nullptr);
    EXPECT_EQ(*worker.library().get_state("s"), vec({105}));
    EXPECT_EQ(worker.library().get_state("a"), nullptr);
}

// 2,000 fits of distinct nodes: the library, with the runner's cached copies
// of the fitted states, holds at most its bound after each plan, the least
// recently used nodes going first and idle ones after their time; a plan that
// names a dropped node without sending it fails naming the node.
TEST_F(WorkerPlanTest, TheLibraryStaysWithinItsBoundOverThousandsOfFits) {
    constexpr std::uint64_t kBound = 64 * 1024;
    auto now = std::chrono::steady_clock::time_point{};
    worker.set_library_bound(LibraryBound{kBound, std::chrono::minutes(10), {}, [&] { return now; }});
    // Each fit on an input of its own: the runner caches each state it fits.
    double fits = 0;
    auto fit = [&](const std::string& id) {
        SerializedPlan plan = chain_plan({id});
        plan.input = InputSource::inline_value(vec({1, ++fits}));
        plan.mode = ExecutionMode::fit(vec({1}));
        return worker.execute_plan(plan);
    };
    std::uint64_t most = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = "n" + std::to_string(i);
        put(id, vorn::testing::summer());
        ASSERT_TRUE(fit(id).is_success()) << i;
        EXPECT_LE(worker.library().held_bytes(), worker.held_state_bytes());
        most = std::max(most, worker.held_state_bytes());
    }
    std::printf("library: %llu bytes held after 2000 fits (bound %llu, most %llu)\n",
                static_cast<unsigned long long>(worker.held_state_bytes()),
                static_cast<unsigned long long>(kBound), static_cast<unsigned long long>(most));
    EXPECT_LE(most, kBound);
    EXPECT_GT(most, kBound / 2);
    ASSERT_NE(worker.library().get_state("n1999"), nullptr);
    EXPECT_EQ(worker.library().get("n0"), nullptr);

    PlanResult dropped = fit("n0");
    ASSERT_FALSE(dropped.is_success());
    EXPECT_TRUE(dropped.as_failed()->error.starts_with("node `n0` has no filter on this worker: none was sent"))
        << dropped.as_failed()->error;

    // Past the idle time every node goes at the next plan but the one it runs.
    now += std::chrono::minutes(11);
    ASSERT_TRUE(fit("n1999").is_success());
    EXPECT_NE(worker.library().get("n1999"), nullptr);
    EXPECT_EQ(worker.library().get("n1998"), nullptr);
    now += std::chrono::minutes(11);
    EXPECT_EQ(worker.trim_library(), 1U);
    EXPECT_EQ(worker.library().held_bytes(), 0U);
}

// A fit's labels are in its mode: the line that announces a plan keeps a few
// hundred bytes of it and says how long it was.
TEST_F(WorkerPlanTest, PlanReceivedLineCutsALongModeAndSaysHowLongItWas) {
    host::test::LogCapture logs;
    put("s", vorn::testing::summer());
    SerializedPlan plan = chain_plan({"s"});
    plan.input = InputSource::inline_value(vec({1, 2}));
    std::vector<double> labels(200);
    for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = 1000.5 + static_cast<double>(i);
    plan.mode = ExecutionMode::fit(Value::tensor(labels, {labels.size()}));
    ASSERT_TRUE(worker.execute_plan(plan).is_success());
    const std::string mode = plan.mode.debug();
    ASSERT_GT(mode.size(), 1000U);
    const std::string line =
        "Plan received: 0 filters, mode=" + mode.substr(0, 300) + " ... (" + std::to_string(mode.size()) + " bytes in all)";
    EXPECT_TRUE(logs.has(wire::LogLevel::Info, line)) << ::testing::PrintToString(logs.messages());
}

TEST_F(WorkerPlanTest, ReferencedInputIsReadFromTheLocalStore) {
    put("a", vorn::testing::add(1));
    auto ref = worker.local_store()->put(CacheKey::hash_data("in"), vec({5}));
    ASSERT_TRUE(ref);
    SerializedPlan plan = chain_plan({"a"});
    plan.input = InputSource::reference(*ref);
    EXPECT_EQ(inline_output(worker.execute_plan(plan)), vec({6}));
}

// The input a plan names right after its upload is taken from memory; one
// whose file was removed meanwhile (expired) fails the plan as a read would.
TEST_F(WorkerPlanTest, AJustUploadedInputIsTakenFromMemoryOnlyWhileItsFileIsThere) {
    put("a", vorn::testing::add(1));
    const LocalDataStore& store = *worker.local_store();
    const auto key = CacheKey::hash_data("in");
    const std::string text = value_to_json_text(vec({5}));
    auto ref = store.put_text(key, text, vec({5}));
    ASSERT_TRUE(ref);
    SerializedPlan plan = chain_plan({"a"});
    plan.input = InputSource::reference(*ref);
    EXPECT_EQ(inline_output(worker.execute_plan(plan)), vec({6}));
    EXPECT_EQ(store.recent()->size(), 0u);

    ASSERT_TRUE(store.put_text(key, text, vec({5})));
    std::filesystem::remove(store.path_for(key));
    PlanResult r = worker.execute_plan(plan);
    ASSERT_FALSE(r.is_success());
    EXPECT_TRUE(r.as_failed()->error.starts_with("Failed to resolve DataRef: ")) << r.as_failed()->error;
}

// A plan never runs on an empty value in place of an input it could not read.
TEST_F(WorkerPlanTest, UnresolvableInputFailsWithTheResolveError) {
    auto echo = vorn::testing::echo();
    put("a", echo);
    SerializedPlan plan = chain_plan({"a"});
    plan.input = InputSource::reference(DataRef::cached(CacheKey::hash_data("never stored")));
    PlanResult r = worker.execute_plan(plan);
    ASSERT_FALSE(r.is_success());
    EXPECT_TRUE(r.as_failed()->error.starts_with("Failed to resolve DataRef: ")) << r.as_failed()->error;
    EXPECT_EQ(echo->forwards.load(), 0);
}

TEST_F(WorkerPlanTest, FailuresOfTheRunAreFailedResults) {
    struct Case {
        const char* name;
        std::function<void(Worker&)> setup;
        std::vector<std::string> ids;
        std::string error_part;
    };
    const std::vector<Case> cases = {
        {"no filter in the library", [](Worker&) {}, {"ghost"}, "ghost"},
        {"filter error", [](Worker& w) { w.library().register_filter("f", vorn::testing::failing("bad input")); },
         {"f"}, "bad input"},
        {"filter throws", [](Worker& w) { w.library().register_filter("t", vorn::testing::throwing("boom")); },
         {"t"}, "boom"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempRoot r;
        Worker w("w", Capabilities{}, r.path());
        c.setup(w);
        PlanResult result = w.execute_plan(chain_plan(c.ids));
        ASSERT_FALSE(result.is_success());
        EXPECT_NE(result.as_failed()->error.find(c.error_part), std::string::npos) << result.as_failed()->error;
    }
}

TEST_F(WorkerPlanTest, RegistrationMessageCarriesACopyOfIdAndCapabilities) {
    Capabilities caps;
    caps.cpu_cores = 8;
    caps.tags = {"gpu"};
    Worker w("node-7", caps, root.path());
    WorkerToCoordinator m = w.registration_message();
    const auto& reg = std::get<WorkerToCoordinator::Register>(m.v);
    EXPECT_EQ(reg.worker_id, "node-7");
    EXPECT_EQ(reg.capabilities, caps);
    EXPECT_TRUE(reg.capabilities.gpus.empty());
}

// A second store from which a large referenced tensor is read in chunks of
// 1024 rows: the plan never reads it whole.
class CountingStore final : public DataStore {
public:
    explicit CountingStore(std::filesystem::path dir) : inner_(std::move(dir)) {}
    Result<DataRef> put(const CacheKey& key, const Value& value) const override { return inner_.put(key, value); }
    Result<Value> get(const DataRef& ref) const override {
        ++whole_reads;
        return inner_.get(ref);
    }
    Result<bool> exists(const DataRef& ref) const override { return inner_.exists(ref); }
    Status remove(const DataRef& ref) const override { return inner_.remove(ref); }
    const StorageConfig& config() const override { return inner_.config(); }
    Result<Value> get_rows(const DataRef& ref, std::uint64_t offset, std::uint64_t count) const override {
        row_reads.emplace_back(offset, count);
        return inner_.get_rows(ref, offset, count);
    }
    mutable int whole_reads = 0;
    mutable std::vector<std::pair<std::uint64_t, std::uint64_t>> row_reads;

private:
    LocalDataStore inner_;
};

class ChunkedPlanTest : public WorkerPlanTest {
protected:
    std::shared_ptr<CountingStore> shared = std::make_shared<CountingStore>(root.path() / "shared");

    SerializedPlan referenced_plan(std::vector<std::string> ids, std::uint64_t rows) {
        std::vector<double> values(rows);
        for (std::uint64_t i = 0; i < rows; ++i) values[i] = double(i);
        auto ref = shared->put(CacheKey::hash_data("big"), Value::tensor(values, {rows}));
        EXPECT_TRUE(ref);
        SerializedPlan plan = chain_plan(std::move(ids));
        plan.input = InputSource::reference(*ref);
        worker.set_shared_store(shared);
        return plan;
    }
};

TEST_F(ChunkedPlanTest, LargeReferencedTensorRunsInChunksOf1024Rows) {
    put("a", testing::adder(1));
    put("hold", testing::barrier());
    PlanResult r = worker.execute_plan(referenced_plan({"a", "hold"}, 2500));
    const Value out = inline_output(r);
    ASSERT_TRUE(out.is_tensor());
    EXPECT_EQ(out.as_tensor().shape, (std::vector<std::uint64_t>{2500}));
    EXPECT_EQ(out.as_tensor().values.front(), 1);
    EXPECT_EQ(out.as_tensor().values.back(), 2500);
    using Read = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(shared->row_reads, (std::vector<Read>{{0, 1024}, {1024, 1024}, {2048, 452}}));
}

TEST_F(ChunkedPlanTest, WithoutABufferingStageTheLastChunkIsTheOutput) {
    put("a", testing::adder(1));
    const Value out = inline_output(worker.execute_plan(referenced_plan({"a"}, 1025)));
    EXPECT_EQ(out, vec({1025}));
}

TEST_F(ChunkedPlanTest, FailuresNameTheChunkOrTheFlush) {
    put("bad", testing::failing("no"));
    PlanResult r = worker.execute_plan(referenced_plan({"bad"}, 2000));
    ASSERT_FALSE(r.is_success());
    EXPECT_EQ(r.as_failed()->error, "stream chunk 0: no");

    put("hold", testing::barrier());
    r = worker.execute_plan(referenced_plan({"hold", "bad"}, 2000));
    ASSERT_FALSE(r.is_success());
    EXPECT_EQ(r.as_failed()->error, "stream flush: no");
}

TEST_F(ChunkedPlanTest, SmallInputsAndFitsTakeTheOrdinaryPath) {
    put("a", testing::adder(1));
    EXPECT_EQ(inline_output(worker.execute_plan(referenced_plan({"a"}, 1024))).as_tensor().values.size(), 1024u);
    EXPECT_TRUE(shared->row_reads.empty());

    // A fit over a stream would only run forward and lose every state.
    put("s", vorn::testing::summer());
    SerializedPlan fit = referenced_plan({"s"}, 3000);
    fit.mode = ExecutionMode::fit();
    PlanResult r = worker.execute_plan(fit);
    ASSERT_TRUE(r.is_success()) << r.debug();
    EXPECT_EQ(r.as_success()->states.size(), 1u);
    EXPECT_TRUE(shared->row_reads.empty());
}

// A chunked run counts the delivery of its output in its duration; an
// ordinary run stops counting before it. Delivery is made slow by a store that
// cannot write (so the output falls back inline with a warning) and a log sink
// that sleeps on that warning.
TEST_F(ChunkedPlanTest, OnlyTheChunkedDurationCountsTheDelivery) {
    const std::filesystem::path dir = worker.local_store()->base_dir();
    std::filesystem::remove_all(dir);
    std::ofstream(dir) << "not a directory";
    const Value big = Value::json(wire::Json(std::string(10'485'760, 'a')));
    put("big", std::make_shared<testing::StageFilter>(
                   StreamMode::independent(), [&](const Value&, const Value&) -> Result<Value> { return big.clone(); }));
    constexpr auto kDelivery = std::chrono::milliseconds(800);
    wire::set_log_sink([&](const wire::LogEvent& e) {
        if (e.message.starts_with("Failed to store large output")) std::this_thread::sleep_for(kDelivery);
    });
    const PlanResult chunked = worker.execute_plan(referenced_plan({"big"}, 1025));
    const SerializedPlan ordinary_plan = referenced_plan({"big"}, 10);
    const auto ordinary_began = std::chrono::steady_clock::now();
    const PlanResult ordinary = worker.execute_plan(ordinary_plan);
    const auto ordinary_took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ordinary_began);
    wire::set_log_sink({});
    ASSERT_TRUE(chunked.is_success()) << chunked.debug();
    ASSERT_TRUE(ordinary.is_success()) << ordinary.debug();
    EXPECT_GE(chunked.as_success()->duration_ms, std::uint64_t(kDelivery.count()));
    // The ordinary run's delivery slept too, outside its duration: however
    // slow the run itself, its duration leaves the sleep out of the call's time.
    ASSERT_GE(ordinary_took, kDelivery);
    EXPECT_LE(ordinary.as_success()->duration_ms, std::uint64_t((ordinary_took - kDelivery).count()));
    EXPECT_EQ(std::get<OutputDelivery::Inline>(chunked.as_success()->output.v).value, big);
}

}  // namespace
}  // namespace vorn::server
