// Put and get of a tensor of 1,000,000 floats through the local store and
// through the S3 store, next to writing and reading the same bytes (the
// value's JSON text) as a plain file: the disk limit the stores stand
// against. bench/store_bench.py starts a local S3 server, runs this binary
// and prints MB/s with the ratios against the plain file.
//
// The S3 cases need VORN_BENCH_S3_ENDPOINT, VORN_BENCH_S3_BUCKET,
// VORN_BENCH_S3_ACCESS_KEY, VORN_BENCH_S3_SECRET_KEY (and
// VORN_BENCH_S3_CA_FILE for a test HTTPS server); without them they are
// skipped. Every case reports bytes_per_second over the JSON text's bytes,
// in wall-clock time, since most of the time is spent waiting on the disk
// or the server.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vorn/core/value_json.hpp"
#include "vorn/store/file_io.hpp"
#include "vorn/store/local_data_store.hpp"
#include "vorn/store/s3_data_store.hpp"

namespace {

using namespace vorn;

constexpr std::size_t kCount = 1'000'000;

const Value& tensor() {
    static const Value v = [] {
        std::uint64_t state = 42;
        std::vector<double> values(kCount);
        for (auto& d : values) {
            state += 0x9e3779b97f4a7c15u;
            std::uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
            z ^= z >> 31;
            d = static_cast<double>(z >> 11) * 0x1.0p-53 * 2.0 - 1.0;
        }
        return Value::tensor(std::move(values), {kCount / 1000, 1000});
    }();
    return v;
}

const std::string& body() {
    static const std::string text = value_to_json_text(tensor());
    return text;
}

const CacheKey& key() {
    static const CacheKey k = CacheKey::hash_data("store bench");
    return k;
}

// A scratch directory for the run, removed when the program ends.
const std::filesystem::path& scratch() {
    struct Dir {
        std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("vorn-store-bench-" + std::to_string(::getpid()));
        Dir() { std::filesystem::create_directories(path); }
        ~Dir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Dir dir;
    return dir.path;
}

void report(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(body().size()) * state.iterations());
    state.counters["bytes"] = static_cast<double>(body().size());
}

bool write_plain(const std::filesystem::path& path, const std::string& data, bool sync) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    bool ok = done == data.size() && (!sync || ::fsync(fd) == 0);
    return ::close(fd) == 0 && ok;
}

// ---- the plain file: the same bytes, no encoding, no store ----

void BM_PlainFileWrite(benchmark::State& state) {
    const auto path = scratch() / "plain";
    for (auto _ : state) {
        if (!write_plain(path, body(), false)) state.SkipWithError("write failed");
    }
    report(state);
}
BENCHMARK(BM_PlainFileWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// Flushed to disk, as the stores' crash-safe writes are.
void BM_PlainFileWriteSynced(benchmark::State& state) {
    const auto path = scratch() / "plain-synced";
    for (auto _ : state) {
        if (!write_plain(path, body(), true)) state.SkipWithError("write failed");
    }
    report(state);
}
BENCHMARK(BM_PlainFileWriteSynced)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainFileRead(benchmark::State& state) {
    const auto path = scratch() / "plain-read";
    write_plain(path, body(), false);
    for (auto _ : state) {
        auto text = store::read_whole_file(path);
        if (!text || text->size() != body().size()) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(text);
    }
    report(state);
}
BENCHMARK(BM_PlainFileRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the value's JSON codec alone: the share of a put or get that is not I/O ----

void BM_ValueJsonEncode(benchmark::State& state) {
    for (auto _ : state) {
        auto text = value_to_json_text(tensor());
        benchmark::DoNotOptimize(text);
    }
    report(state);
}
BENCHMARK(BM_ValueJsonEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ValueJsonDecode(benchmark::State& state) {
    for (auto _ : state) {
        auto v = value_from_json_text(body());
        if (!v) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(v);
    }
    report(state);
}
BENCHMARK(BM_ValueJsonDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the local store ----

void BM_LocalStorePut(benchmark::State& state) {
    LocalDataStore store(scratch() / "local");
    for (auto _ : state) {
        auto ref = store.put(key(), tensor());
        if (!ref) state.SkipWithError(ref.error().message().c_str());
    }
    report(state);
}
BENCHMARK(BM_LocalStorePut)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalStoreGet(benchmark::State& state) {
    LocalDataStore store(scratch() / "local");
    auto ref = store.put(key(), tensor());
    if (!ref) {
        state.SkipWithError(ref.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        auto v = store.get(*ref);
        if (!v || v->as_tensor().values.size() != kCount) state.SkipWithError("get failed");
        benchmark::DoNotOptimize(v);
    }
    report(state);
}
BENCHMARK(BM_LocalStoreGet)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the S3 store against the server named in the environment ----

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::shared_ptr<S3DataStore> s3_store(benchmark::State& state) {
    const std::string endpoint = env("VORN_BENCH_S3_ENDPOINT");
    if (endpoint.empty()) {
        state.SkipWithError("no S3 server: set VORN_BENCH_S3_* (bench/store_bench.py does)");
        return nullptr;
    }
    S3StoreOptions options;
    options.http.ca_file = env("VORN_BENCH_S3_CA_FILE");
    auto store = S3DataStore::create(env("VORN_BENCH_S3_BUCKET"), "bench/", endpoint, env("VORN_BENCH_S3_ACCESS_KEY"),
                                     env("VORN_BENCH_S3_SECRET_KEY"), scratch() / "s3-cache", options);
    if (!store) {
        state.SkipWithError(store.error().message().c_str());
        return nullptr;
    }
    return *store;
}

void BM_S3StorePut(benchmark::State& state) {
    auto store = s3_store(state);
    if (!store) return;
    for (auto _ : state) {
        auto ref = store->put(key(), tensor());
        if (!ref) state.SkipWithError(ref.error().message().c_str());
    }
    report(state);
}
BENCHMARK(BM_S3StorePut)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every get downloads: the cache file is dropped before each one.
void BM_S3StoreGet(benchmark::State& state) {
    auto store = s3_store(state);
    if (!store) return;
    auto ref = store->put(key(), tensor());
    if (!ref) {
        state.SkipWithError(ref.error().message().c_str());
        return;
    }
    const auto cache_file = store->cache_path_for_object(store->object_key(key()));
    for (auto _ : state) {
        state.PauseTiming();
        store::remove_file_quietly(cache_file);
        state.ResumeTiming();
        auto v = store->get(*ref);
        if (!v || v->as_tensor().values.size() != kCount) state.SkipWithError("get failed");
        benchmark::DoNotOptimize(v);
    }
    report(state);
}
BENCHMARK(BM_S3StoreGet)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same get served from the local cache file.
void BM_S3StoreGetCached(benchmark::State& state) {
    auto store = s3_store(state);
    if (!store) return;
    auto ref = store->put(key(), tensor());
    if (!ref) {
        state.SkipWithError(ref.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        auto v = store->get(*ref);
        if (!v || v->as_tensor().values.size() != kCount) state.SkipWithError("get failed");
        benchmark::DoNotOptimize(v);
    }
    report(state);
}
BENCHMARK(BM_S3StoreGetCached)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
