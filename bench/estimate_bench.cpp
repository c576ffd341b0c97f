// The time the worker's estimate of a message takes, for hostile messages of
// growing length: a plan of nested `[1,` (once read again at every level:
// 40 s for 1 MiB), a plan of '[' and a plan of nested objects. Each size is
// timed in the same iteration as a message of the same length holding a
// tensor of floats (the package's own kind), and `ratio` is the hostile
// message's time over that one's: linear work keeps it flat as the size
// doubles (goal: no growth from 256 KiB to 4 MiB, and well under 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "vorn/protocol/message_estimate.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string repeated(std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

std::string plan_text(const std::string& text) { return R"({"type":"AssignPlan","plan":)" + text + "}"; }

// A plan of about `bytes` whose input is a tensor of floats.
std::string tensor_plan(std::size_t bytes) {
    const std::size_t n = bytes / 19;
    std::string values = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) values += ',';
        values += std::to_string(0.1 + static_cast<double>(i) / 7.0);
    }
    values += "]";
    const std::string input = R"({"source":"Inline","value":{"type":"Tensor","data":{"values":)" + values +
                              R"(,"shape":[)" + std::to_string(n) + "]}}}";
    return plan_text(R"({"plan_id":"p","input":)" + input + "}");
}

void time_against_tensor(benchmark::State& state, const std::string& hostile) {
    const std::string own = tensor_plan(hostile.size());
    double hostile_s = 0;
    double own_s = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(vorn::estimate_control_message(hostile));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(vorn::estimate_control_message(own));
        const auto t2 = Clock::now();
        hostile_s += std::chrono::duration<double>(t1 - t0).count();
        own_s += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["hostile_ms"] = 1e3 * hostile_s / static_cast<double>(state.iterations());
    state.counters["ratio"] = own_s > 0 ? hostile_s / own_s : 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hostile.size()));
}

void NestedListsOfANumber(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0)) / 4;
    time_against_tensor(state, plan_text(repeated("[1,", n) + repeated("]", n)));
}

void Brackets(benchmark::State& state) {
    time_against_tensor(state, plan_text(repeated("[", static_cast<std::size_t>(state.range(0)))));
}

void NestedObjects(benchmark::State& state) {
    time_against_tensor(state, plan_text(repeated(R"({"a":)", static_cast<std::size_t>(state.range(0)) / 5)));
}

}  // namespace

BENCHMARK(NestedListsOfANumber)->RangeMultiplier(2)->Range(256 << 10, 4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(Brackets)->RangeMultiplier(2)->Range(256 << 10, 4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(NestedObjects)->RangeMultiplier(2)->Range(256 << 10, 4 << 20)->Unit(benchmark::kMillisecond);
