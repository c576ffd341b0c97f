// Runtime costs against their limits, each measured in the same run:
//
// - Executor overhead per node: a 10,000-node chain of trivial filters run by
//   the plan executor, against a plain loop calling the same filters on the
//   same values (the limit). Counters: ns per node for both, the overhead
//   per node, and executor / loop. Run without a subscriber (the events are
//   dropped unbuilt), with one that is drained as the run goes, and with one
//   that is never read.
// - Parallel speedup: 8 CPU-bound nodes run as one Parallel step (one thread
//   per branch) against the same 8 nodes as a Sequence. Counters: the speedup,
//   the machine's hardware threads, and the same 8 calls on 8 bare threads
//   (the limit the machine allows under its current load).
// - Fan-out after a chain: one Parallel step of 100 trivial branches run
//   after a chain of 800 nodes and after a chain of 1 node. Counters: the
//   cost per branch after each and their ratio (goal <= 1.5: a branch must
//   not pay for the outputs stored before it).
// - MemoryCache get and put operations per second at 1 and 8 threads over
//   1,024 keys of 16-value tensors in random order, against a bare
//   mutex-guarded hash map doing the same copies (the limit).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "vorn/runtime/executor.hpp"
#include "vorn/runtime/memory_cache.hpp"

namespace {

using namespace vorn;
using Clock = std::chrono::steady_clock;

FilterMeta meta_of(FilterKind kind) {
    FilterMeta m;
    m.name = "f";
    m.kind = kind;
    return m;
}

// Adds one to each value of a tensor: as little work as a filter can do.
class AddOne final : public Filter {
public:
    Hash32 config_hash() const override { return {}; }
    Result<Value> fit(const Value&, const Value*) override { return Value::empty(); }
    Result<Value> forward(const Value& x, const Value&) override {
        Tensor t = x.as_tensor();
        for (double& v : t.values) v += 1.0;
        return Value(std::move(t));
    }
    FilterMeta meta() const override { return meta_of(FilterKind::Stateless); }
};

// A fixed amount of arithmetic, independent of its input.
class Spin final : public Filter {
public:
    explicit Spin(std::uint64_t steps) : steps_(steps) {}
    Hash32 config_hash() const override { return {}; }
    Result<Value> fit(const Value&, const Value*) override { return Value::empty(); }
    Result<Value> forward(const Value&, const Value&) override {
        double acc = 1.0;
        for (std::uint64_t i = 0; i < steps_; ++i) acc = std::sqrt(acc + static_cast<double>(i));
        benchmark::DoNotOptimize(acc);
        return Value::tensor({acc}, {1});
    }
    FilterMeta meta() const override { return meta_of(FilterKind::Stateless); }

private:
    std::uint64_t steps_;
};

class NullCache final : public CacheStore {
public:
    Result<std::optional<Value>> get(const CacheKey&) override { return std::optional<Value>{}; }
    Status put(const CacheKey&, const Value&) override { return {}; }
    Result<bool> exists(const CacheKey&) override { return false; }
    Status remove(const CacheKey&) override { return {}; }
    std::optional<EntryMeta> metadata(const CacheKey&) override { return std::nullopt; }
};

struct Chain {
    std::vector<std::string> ids;
    std::vector<FilterPtr> filters;
    FilterLibrary library;
    ExecutionPlan plan = ExecutionPlan::empty();
    GraphInfo info;

    explicit Chain(std::size_t n) {
        std::vector<ExecutionPlan> steps;
        for (std::size_t i = 0; i < n; ++i) {
            ids.push_back("n" + std::to_string(i));
            filters.push_back(std::make_shared<AddOne>());
            library.register_filter(ids.back(), filters.back());
            steps.push_back(ExecutionPlan::execute(ids.back()));
        }
        plan = ExecutionPlan::sequence(std::move(steps));
        info = GraphInfo::for_linear(std::span<const std::string>(ids));
    }
};

constexpr std::size_t kChainNodes = 10'000;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Both sides in every iteration, so load on the machine hits them alike.
void BM_ChainOverheadPerNode(benchmark::State& state) {
    // 0: nobody listens; 1: a thread drains a subscription as the run goes;
    // 2: a subscription is held but never read (events built and placed,
    // nobody woken; it lags).
    const std::int64_t mode = state.range(0);
    Chain chain(kChainNodes);
    NullCache cache;
    const Value input = Value::tensor({0.0}, {1});
    static const Value kNoState = Value::empty();
    double loop_s = 0;
    double exec_s = 0;

    auto bus = EventBus::make();
    std::atomic<bool> stop{false};
    std::thread drain;
    std::optional<Subscription> idle;
    if (mode == 2) idle.emplace(bus->subscribe());
    if (mode == 1) {
        drain = std::thread([&, sub = bus->subscribe()]() mutable {
            while (!stop.load(std::memory_order_relaxed)) (void)sub.recv_for(std::chrono::milliseconds(1));
        });
    }

    for (auto _ : state) {
        auto t0 = Clock::now();
        Value x = input;
        for (const FilterPtr& f : chain.filters) x = *f->forward(x, kNoState);
        benchmark::DoNotOptimize(x);
        loop_s += seconds_since(t0);

        Context ctx = Context(bus, "bench").with_graph_info(chain.info);
        ctx.set("__input__", input);
        t0 = Clock::now();
        Status s = executor::execute(chain.plan, ctx, chain.library, cache);
        exec_s += seconds_since(t0);
        if (!s || *ctx.value(chain.ids.back()) != x) state.SkipWithError("executor and loop disagree");
    }
    stop = true;
    if (drain.joinable()) drain.join();

    const double per = 1e9 / static_cast<double>(state.iterations() * kChainNodes);
    state.counters["loop_ns_per_node"] = loop_s * per;
    state.counters["exec_ns_per_node"] = exec_s * per;
    state.counters["overhead_ns_per_node"] = (exec_s - loop_s) * per;
    state.counters["exec_over_loop"] = exec_s / loop_s;
}
BENCHMARK(BM_ChainOverheadPerNode)->ArgName("subscriber")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// 8 branches of about 20 ms of arithmetic each.
void BM_ParallelSpeedup(benchmark::State& state) {
    constexpr std::size_t kBranches = 8;
    constexpr std::uint64_t kSteps = 4'000'000;
    FilterLibrary library;
    std::vector<ExecutionPlan> nodes;
    for (std::size_t i = 0; i < kBranches; ++i) {
        const std::string id = "b" + std::to_string(i);
        library.register_filter(id, std::make_shared<Spin>(kSteps));
        nodes.push_back(ExecutionPlan::execute(id));
    }
    const ExecutionPlan sequential = ExecutionPlan::sequence(nodes);
    const ExecutionPlan parallel = ExecutionPlan::parallel(nodes);
    NullCache cache;
    auto bus = EventBus::make();
    double seq_s = 0;
    double par_s = 0;
    double raw_s = 0;
    for (auto _ : state) {
        // The limit on this machine as loaded now: the same 8 calls on 8 bare threads.
        auto t0 = Clock::now();
        {
            std::vector<std::thread> raw;
            for (std::size_t i = 0; i < kBranches; ++i)
                raw.emplace_back([&, i] {
                    auto out = library.get("b" + std::to_string(i))->forward(Value::empty(), Value::empty());
                    benchmark::DoNotOptimize(out);
                });
            for (auto& t : raw) t.join();
        }
        raw_s += seconds_since(t0);

        Context a(bus, "seq");
        t0 = Clock::now();
        Status s1 = executor::execute(sequential, a, library, cache);
        seq_s += seconds_since(t0);
        Context b(bus, "par");
        t0 = Clock::now();
        Status s2 = executor::execute(parallel, b, library, cache);
        par_s += seconds_since(t0);
        if (!s1 || !s2 || b.order.size() != kBranches) state.SkipWithError("run failed");
    }
    const double cores = std::thread::hardware_concurrency();
    state.counters["hardware_threads"] = cores;
    state.counters["speedup"] = seq_s / par_s;
    state.counters["speedup_over_goal"] = (seq_s / par_s) / (0.8 * std::min(cores, 8.0));
    state.counters["bare_threads_speedup"] = seq_s / raw_s;
    state.counters["par_over_bare_threads"] = par_s / raw_s;
    state.counters["seq_ms"] = seq_s * 1e3 / static_cast<double>(state.iterations());
    state.counters["par_ms"] = par_s * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ParallelSpeedup)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The parallel step alone is timed; the chain before it runs untimed in each
// iteration, both lengths in the same iteration so load hits them alike.
void BM_FanOutAfterChain(benchmark::State& state) {
    constexpr std::size_t kFanOut = 100;
    constexpr std::size_t kLong = 800;
    Chain long_chain(kLong);
    Chain short_chain(1);
    std::vector<ExecutionPlan> branches;
    for (std::size_t i = 0; i < kFanOut; ++i) {
        const std::string id = "fan" + std::to_string(i);
        long_chain.library.register_filter(id, std::make_shared<AddOne>());
        short_chain.library.register_filter(id, std::make_shared<AddOne>());
        branches.push_back(ExecutionPlan::execute(id));
    }
    const ExecutionPlan fan = ExecutionPlan::parallel(std::move(branches));
    NullCache cache;
    auto bus = EventBus::make();
    const Value input = Value::tensor({0.0}, {1});
    double long_s = 0;
    double short_s = 0;
    auto run = [&](Chain& chain, double& total) {
        Context ctx = Context(bus, "fan").with_graph_info(chain.info);
        ctx.set("__input__", input);
        if (!executor::execute(chain.plan, ctx, chain.library, cache)) state.SkipWithError("chain failed");
        const auto t0 = Clock::now();
        Status s = executor::execute(fan, ctx, chain.library, cache);
        total += seconds_since(t0);
        if (!s || ctx.outputs.size() != chain.ids.size() + 1 + kFanOut) state.SkipWithError("fan-out failed");
    };
    for (auto _ : state) {
        run(long_chain, long_s);
        run(short_chain, short_s);
    }
    const double per = 1e6 / static_cast<double>(state.iterations() * kFanOut);
    state.counters["us_per_branch_after_800"] = long_s * per;
    state.counters["us_per_branch_after_1"] = short_s * per;
    state.counters["ratio"] = long_s / short_s;
    state.counters["ratio_over_goal"] = (long_s / short_s) / 1.5;
}
BENCHMARK(BM_FanOutAfterChain)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// ---- memory cache ----

constexpr std::size_t kCacheKeys = 1024;

std::vector<CacheKey> make_keys() {
    std::vector<CacheKey> keys;
    for (std::size_t i = 0; i < kCacheKeys; ++i) keys.push_back(CacheKey::hash_data(std::to_string(i)));
    return keys;
}

const std::vector<CacheKey>& keys() {
    static const std::vector<CacheKey> k = make_keys();
    return k;
}

// A small fitted state: 16 values.
const Value& small_value() {
    static const Value v = Value::tensor(std::vector<double>(16, 1.5), {16});
    return v;
}

// The limit: one mutex around a hash map, copying values in and out.
class BareMapCache {
public:
    void put(const CacheKey& k, const Value& v) {
        std::lock_guard lock(mu_);
        map_.insert_or_assign(k, v);
    }
    std::optional<Value> get(const CacheKey& k) {
        std::lock_guard lock(mu_);
        auto it = map_.find(k);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::mutex mu_;
    std::unordered_map<CacheKey, Value> map_;
};

MemoryCache& shared_cache() {
    static MemoryCache c;
    return c;
}
BareMapCache& shared_map() {
    static BareMapCache c;
    return c;
}

// Key indices in a fixed pseudo-random order (xorshift), different per
// thread: a cyclic walk would always find the key at the front of the LRU
// queue and hide the cost of moving it to the back.
struct KeyWalk {
    std::uint64_t s;
    explicit KeyWalk(int thread) : s(0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(thread + 1)) {}
    const CacheKey& next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return keys()[s % kCacheKeys];
    }
};

template <typename C>
void fill(C& c) {
    for (const CacheKey& k : keys()) (void)c.put(k, small_value());
}

void BM_MemoryCacheGet(benchmark::State& state) {
    if (state.thread_index() == 0) fill(shared_cache());
    KeyWalk walk(state.thread_index());
    for (auto _ : state) {
        auto v = shared_cache().get(walk.next());
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoryCacheGet)->Threads(1)->Threads(8)->UseRealTime();

void BM_MemoryCachePut(benchmark::State& state) {
    KeyWalk walk(state.thread_index());
    for (auto _ : state) (void)shared_cache().put(walk.next(), small_value());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoryCachePut)->Threads(1)->Threads(8)->UseRealTime();

void BM_BareMapGet(benchmark::State& state) {
    if (state.thread_index() == 0) fill(shared_map());
    KeyWalk walk(state.thread_index());
    for (auto _ : state) {
        auto v = shared_map().get(walk.next());
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareMapGet)->Threads(1)->Threads(8)->UseRealTime();

void BM_BareMapPut(benchmark::State& state) {
    KeyWalk walk(state.thread_index());
    for (auto _ : state) shared_map().put(walk.next(), small_value());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareMapPut)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
