// Encode and decode of a tensor of 1,000,000 floats, as JSON text and as
// MessagePack, through the value forms. bench/value_codec_peers.py runs this
// binary next to orjson, Python's json and the msgpack package on the same
// floats and prints MB/s and ratios.
//
// The floats are uniform in [-1, 1) from SplitMix64 (53 bits each), so that
// the Python side can draw exactly the same ones.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vorn/core/value_json.hpp"
#include "vorn/core/value_msgpack.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/json_writer.hpp"

namespace {

using namespace vorn;

constexpr std::size_t kCount = 1'000'000;

std::vector<double> draws(std::size_t n) {
    std::uint64_t state = 42;
    std::vector<double> out(n);
    for (auto& d : out) {
        state += 0x9e3779b97f4a7c15u;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        z ^= z >> 31;
        d = static_cast<double>(z >> 11) * 0x1.0p-53 * 2.0 - 1.0;
    }
    return out;
}

const Value& tensor() {
    static const Value v = Value::tensor(draws(kCount), {kCount});
    return v;
}

void BM_TensorJsonEncode(benchmark::State& state) {
    const Value& v = tensor();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = value_to_json_text(v);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TensorJsonEncode)->Unit(benchmark::kMillisecond);

void BM_TensorJsonDecode(benchmark::State& state) {
    const std::string text = value_to_json_text(tensor());
    for (auto _ : state) {
        auto v = value_from_json_text(text);
        if (!v || v->as_tensor().values.size() != kCount) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_TensorJsonDecode)->Unit(benchmark::kMillisecond);

void BM_TensorMsgpackEncode(benchmark::State& state) {
    const Value& v = tensor();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto out = value_to_msgpack(v);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TensorMsgpackEncode)->Unit(benchmark::kMillisecond);

void BM_TensorMsgpackDecode(benchmark::State& state) {
    const auto bytes = value_to_msgpack(tensor());
    for (auto _ : state) {
        auto v = value_from_msgpack(bytes);
        if (!v || v->as_tensor().values.size() != kCount) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_TensorMsgpackDecode)->Unit(benchmark::kMillisecond);

// The same bytes read through the buffered tree (a value inside a stream message).
void BM_TensorMsgpackDecodeBuffered(benchmark::State& state) {
    const auto bytes = value_to_msgpack(tensor());
    for (auto _ : state) {
        auto tree = wire::parse_msgpack(bytes);
        auto v = tree ? value_from_content(*tree) : wire::WireResult<Value>(std::unexpected(tree.error()));
        if (!v) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
}
BENCHMARK(BM_TensorMsgpackDecodeBuffered)->Unit(benchmark::kMillisecond);

// The float list alone, read by the wire reader: the whole list at once (cut
// into parts read on threads of their own), and the same floats as lists of
// 3,000 (about 57 KB each, too short to be cut: one thread, float by float).
// "ns_per_float" is wall time per float.
const std::string& f64_list_text() {
    static const std::string text = [] {
        std::string out = "[";
        wire::write_f64_list(out, draws(kCount));
        out.push_back(']');
        return out;
    }();
    return text;
}

void BM_F64ListJsonRead(benchmark::State& state) {
    const std::string& text = f64_list_text();
    for (auto _ : state) {
        wire::JsonReader r(text);
        auto v = r.read_f64_list(false);
        if (!v || v->size() != kCount) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
    state.counters["ns_per_float"] = benchmark::Counter(static_cast<double>(kCount) * 1e-9,
                                                        benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}
BENCHMARK(BM_F64ListJsonRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_F64ListJsonReadOneThread(benchmark::State& state) {
    constexpr std::size_t kPer = 3000;
    const std::vector<double> all = draws(kCount);
    std::vector<std::string> texts;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < kCount; i += kPer) {
        std::string t = "[";
        wire::write_f64_list(t, std::span<const double>(all).subspan(i, std::min(kPer, kCount - i)));
        t.push_back(']');
        bytes += t.size();
        texts.push_back(std::move(t));
    }
    for (auto _ : state) {
        std::size_t n = 0;
        for (const std::string& t : texts) {
            wire::JsonReader r(t);
            auto v = r.read_f64_list(false);
            if (!v) state.SkipWithError("read failed");
            n += v ? v->size() : 0;
        }
        if (n != kCount) state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    state.counters["ns_per_float"] = benchmark::Counter(static_cast<double>(kCount) * 1e-9,
                                                        benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}
BENCHMARK(BM_F64ListJsonReadOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
