// What the worker's estimate sets aside for the package's own large messages
// against what decoding them really holds (with what the worker makes of a
// plan for its child), counted by the tests' allocator: plans (JSON) and
// stream starts (MessagePack) carrying a pickled filter, a pickled state
// (the marker document the client holds) or a byte list state of 1 to 64
// MiB, or a text of control bytes, and chunks of strings with and without
// escapes. `ratio` is the estimate over that truth (goal: 1.0 to 2.0, never
// below); `estimate_ms` the time the estimate takes. Byte lists and texts
// stop at 16 MiB: their reader holds some seventeen bytes a byte, their text
// for the child six, over a gigabyte at 64 MiB.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "decoded_peak.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/protocol/message_estimate.hpp"
#include "vorn/protocol/stream_message.hpp"
#include "vorn/wire/base64.hpp"

namespace {

using namespace vorn;

constexpr std::size_t kMiB = 1 << 20;

std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::mt19937_64 rng(n);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// What the plan's one filter carries: its pickle of `n` bytes, or a state of
// `n` bytes (a pickled object, a byte list, a text of control bytes, which
// its text for the child writes as six bytes each).
enum class Carries : std::uint8_t { Filter, PickledState, ByteListState, ControlTextState };

SerializedPlan plan_carrying(Carries what, std::size_t n) {
    SerializedPlan p;
    p.plan_id = "plan-1";
    p.plan = ExecutionPlan(ExecutionPlan::Execute{"a"});
    SerializedFilter f;
    f.node_id = "a";
    f.pickled_filter = what == Carries::Filter ? random_bytes(n) : random_bytes(300);
    if (what == Carries::PickledState) {
        f.state = Value::json(wire::JsonObject{{"__pickle_b64__", wire::base64_encode(random_bytes(n))}});
    } else if (what == Carries::ByteListState) {
        f.state = Value::bytes(random_bytes(n));
    } else if (what == Carries::ControlTextState) {
        f.state = Value::json(wire::JsonObject{{"text", std::string(n, '\x01')}});
    }
    p.filters = {f};
    return p;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string message(Carries what, std::size_t n, bool msgpack) {
    SerializedPlan p = plan_carrying(what, n);
    if (!msgpack) return CoordinatorToWorker{CoordinatorToWorker::AssignPlan{std::move(p)}}.serialize();
    return text_of(StreamMessage{StreamMessage::StreamBegin{"stream-1", "plan-1", 4, std::move(p)}}.to_msgpack());
}

// A chunk of a document holding `n` bytes of text, each `piece` in turn.
std::string text_chunk(std::string_view piece, std::size_t n) {
    std::string text;
    while (text.size() < n) text += piece;
    const Value v = Value::json(wire::JsonObject{{"text", std::move(text)}});
    return text_of(StreamMessage{StreamMessage::ChunkData{"stream-1", 3, v}}.to_msgpack());
}

void measure(benchmark::State& state, const std::string& bytes, bool msgpack) {
    std::string error;
    const std::uint64_t truth = test::decoded_peak(bytes, msgpack, &error);
    if (!error.empty()) state.SkipWithError(error.c_str());
    DecodeEstimate e;
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        e = msgpack ? estimate_stream_message(bytes) : estimate_control_message(bytes);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(e);
    }
    const double estimate = static_cast<double>(e.decoding + e.text);
    state.counters["ratio"] = estimate / static_cast<double>(truth);
    state.counters["estimate_MiB"] = estimate / kMiB;
    state.counters["decoded_MiB"] = static_cast<double>(truth) / kMiB;
    state.counters["message_MiB"] = static_cast<double>(bytes.size()) / kMiB;
    state.counters["estimate_ms"] = 1e3 * seconds / static_cast<double>(state.iterations());
}

void Pickled(benchmark::State& state, Carries what, bool msgpack) {
    measure(state, message(what, static_cast<std::size_t>(state.range(0)) * kMiB, msgpack), msgpack);
}

void PlanWithPickledFilter(benchmark::State& s) { Pickled(s, Carries::Filter, false); }
void PlanWithPickledState(benchmark::State& s) { Pickled(s, Carries::PickledState, false); }
void PlanWithByteListState(benchmark::State& s) { Pickled(s, Carries::ByteListState, false); }
void StreamStartWithPickledFilter(benchmark::State& s) { Pickled(s, Carries::Filter, true); }
void StreamStartWithPickledState(benchmark::State& s) { Pickled(s, Carries::PickledState, true); }
void StreamStartWithByteListState(benchmark::State& s) { Pickled(s, Carries::ByteListState, true); }
void StreamStartWithControlTextState(benchmark::State& s) { Pickled(s, Carries::ControlTextState, true); }

void ChunkOfText(benchmark::State& state, std::string_view piece) {
    measure(state, text_chunk(piece, static_cast<std::size_t>(state.range(0)) * kMiB), true);
}
void ChunkOfPlainText(benchmark::State& s) { ChunkOfText(s, "plain text, "); }
void ChunkOfQuotesAndBackslashes(benchmark::State& s) { ChunkOfText(s, "a\"b\\"); }
void ChunkOfNewlines(benchmark::State& s) { ChunkOfText(s, "line\n"); }
void ChunkOfNonAscii(benchmark::State& s) { ChunkOfText(s, "\u00e9t\u00e9 \u4e2d\u6587 "); }
void ChunkOfControlBytes(benchmark::State& s) { ChunkOfText(s, "\x01"); }

void sizes(benchmark::internal::Benchmark* b, std::int64_t largest) {
    for (std::int64_t mib : {1, 4, 16, 32, 64})
        if (mib <= largest) b->Arg(mib);
    b->Unit(benchmark::kMillisecond)->Iterations(3);
}

}  // namespace

BENCHMARK(PlanWithPickledFilter)->Apply([](auto* b) { sizes(b, 64); });
BENCHMARK(PlanWithPickledState)->Apply([](auto* b) { sizes(b, 64); });
BENCHMARK(PlanWithByteListState)->Apply([](auto* b) { sizes(b, 16); });
BENCHMARK(StreamStartWithPickledFilter)->Apply([](auto* b) { sizes(b, 64); });
BENCHMARK(StreamStartWithPickledState)->Apply([](auto* b) { sizes(b, 64); });
BENCHMARK(StreamStartWithByteListState)->Apply([](auto* b) { sizes(b, 16); });
BENCHMARK(StreamStartWithControlTextState)->Apply([](auto* b) { sizes(b, 16); });
BENCHMARK(ChunkOfPlainText)->Apply([](auto* b) { sizes(b, 16); });
BENCHMARK(ChunkOfQuotesAndBackslashes)->Apply([](auto* b) { sizes(b, 16); });
BENCHMARK(ChunkOfNewlines)->Apply([](auto* b) { sizes(b, 16); });
BENCHMARK(ChunkOfNonAscii)->Apply([](auto* b) { sizes(b, 16); });
BENCHMARK(ChunkOfControlBytes)->Apply([](auto* b) { sizes(b, 16); });
