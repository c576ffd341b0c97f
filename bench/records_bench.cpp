// The cost of the plan job around its data. An AssignPlan carrying a 50-node
// plan (50 pickled filters) and a 1,000,000-value tensor input, written and
// read as JSON text and as MessagePack, against writing and reading the bare
// tensor value alone with the same engine. Both sides run in every iteration,
// so load on the machine hits them alike; `ratio` is record time over tensor
// time (goal: at most 1.5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vorn/core/value_json.hpp"
#include "vorn/core/value_msgpack.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/msgpack_reader.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kNodes = 50;
constexpr std::size_t kValues = 1'000'000;

vorn::Value big_tensor() {
    std::mt19937_64 rng(42);
    std::normal_distribution<double> d(0.0, 1000.0);
    std::vector<double> values(kValues);
    for (auto& v : values) v = d(rng);
    return vorn::Value::tensor(std::move(values), {kValues / 100, 100});
}

vorn::CoordinatorToWorker assign_plan(const vorn::Value& input) {
    vorn::SerializedPlan p;
    p.plan_id = "remote_plan_18a2b3c4d5e6f708";
    std::vector<vorn::ExecutionPlan> steps;
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < kNodes; ++i) {
        const std::string id = "node_" + std::to_string(i);
        steps.emplace_back(vorn::ExecutionPlan::Execute{id});
        vorn::SerializedFilter f;
        f.node_id = id;
        f.pickled_filter.resize(600);
        for (auto& b : f.pickled_filter) b = static_cast<std::uint8_t>(rng());
        f.requirements = {"numpy", "scikit-learn"};
        f.trainable = i % 2 == 0;
        p.filters.push_back(std::move(f));
    }
    p.plan = vorn::ExecutionPlan::sequence(std::move(steps));
    p.input = vorn::InputSource::inline_value(input);
    return vorn::CoordinatorToWorker{vorn::CoordinatorToWorker::AssignPlan{std::move(p)}};
}

struct Fixture {
    vorn::Value tensor = big_tensor();
    vorn::CoordinatorToWorker message = assign_plan(tensor);
    std::string message_json = message.serialize();
    std::string tensor_json = vorn::value_to_json_text(tensor);
    std::vector<std::uint8_t> message_msgpack = vorn::coordinator_to_worker_union().to_msgpack(message.v);
    std::vector<std::uint8_t> tensor_msgpack = vorn::value_to_msgpack(tensor);
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs `record` and `tensor` once per iteration and reports both and their ratio.
template <typename R, typename T>
void paired(benchmark::State& state, std::size_t record_bytes, R record, T tensor) {
    double record_s = 0, tensor_s = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        record();
        record_s += seconds_since(t0);
        auto t1 = Clock::now();
        tensor();
        tensor_s += seconds_since(t1);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["record_ms"] = record_s * 1e3 / n;
    state.counters["tensor_ms"] = tensor_s * 1e3 / n;
    state.counters["ratio"] = record_s / tensor_s;
    state.counters["record_MB/s"] = static_cast<double>(record_bytes) * n / record_s / 1e6;
}

void BM_AssignPlanJsonEncode(benchmark::State& state) {
    const Fixture& f = fixture();
    paired(state, f.message_json.size(),
           [&] { benchmark::DoNotOptimize(f.message.serialize()); },
           [&] { benchmark::DoNotOptimize(vorn::value_to_json_text(f.tensor)); });
}

void BM_AssignPlanJsonDecode(benchmark::State& state) {
    const Fixture& f = fixture();
    paired(state, f.message_json.size(),
           [&] { benchmark::DoNotOptimize(vorn::CoordinatorToWorker::deserialize(f.message_json)); },
           [&] { benchmark::DoNotOptimize(vorn::value_from_json_text(f.tensor_json)); });
}

void BM_AssignPlanMsgPackEncode(benchmark::State& state) {
    const Fixture& f = fixture();
    paired(state, f.message_msgpack.size(),
           [&] { benchmark::DoNotOptimize(vorn::coordinator_to_worker_union().to_msgpack(f.message.v)); },
           [&] { benchmark::DoNotOptimize(vorn::value_to_msgpack(f.tensor)); });
}

void BM_AssignPlanMsgPackDecode(benchmark::State& state) {
    const Fixture& f = fixture();
    paired(state, f.message_msgpack.size(),
           [&] { benchmark::DoNotOptimize(vorn::coordinator_to_worker_union().from_msgpack(f.message_msgpack)); },
           [&] { benchmark::DoNotOptimize(vorn::value_from_msgpack(f.tensor_msgpack)); });
}

// The buffering alone: the whole message parsed into the tree that its fields
// are then matched from (how every message is read), against the tensor read.
void BM_AssignPlanJsonBufferOnly(benchmark::State& state) {
    const Fixture& f = fixture();
    paired(state, f.message_json.size(),
           [&] { benchmark::DoNotOptimize(vorn::wire::parse_content(f.message_json)); },
           [&] { benchmark::DoNotOptimize(vorn::value_from_json_text(f.tensor_json)); });
}

void BM_AssignPlanMsgPackBufferOnly(benchmark::State& state) {
    const Fixture& f = fixture();
    paired(state, f.message_msgpack.size(),
           [&] { benchmark::DoNotOptimize(vorn::wire::parse_msgpack(f.message_msgpack)); },
           [&] { benchmark::DoNotOptimize(vorn::value_from_msgpack(f.tensor_msgpack)); });
}

BENCHMARK(BM_AssignPlanJsonEncode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AssignPlanJsonDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AssignPlanMsgPackEncode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AssignPlanMsgPackDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AssignPlanJsonBufferOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AssignPlanMsgPackBufferOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
