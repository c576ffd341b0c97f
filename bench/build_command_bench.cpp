// A build's command as the environment builder runs it: run_command of
// /bin/true leading a process group that ends with its spawning thread, in a
// process that holds 2 GiB (touched, resident) against the same process
// holding nothing. The two alternate in rounds, so load on the machine hits
// them alike; `held_over_empty` is the ratio (target: at most 1.5).
//
// Meanwhile another thread rewrites one byte of every page of what the
// process holds, in a loop, and stamps the time at each page; `stall_ms` is
// its longest gap while the commands ran with 2 GiB held (target: at most
// 5 ms), `empty_stall_ms` the same with nothing held (it rewrites a small
// buffer then), the floor that the machine's own scheduling gives.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

#include "vorn/host/process.hpp"

namespace {

using namespace vorn;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeld = std::size_t{2} << 30;
constexpr std::size_t kSmall = std::size_t{1} << 20;
constexpr std::size_t kPage = 4096;
constexpr int kCallsPerRound = 40;

// Private anonymous memory, every page touched so that it is resident.
struct Held {
    std::byte* data = nullptr;
    std::size_t size = 0;
    explicit Held(std::size_t bytes) : size(bytes) {
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            size = 0;
            return;
        }
        data = static_cast<std::byte*>(p);
        std::memset(data, 1, bytes);
    }
    ~Held() {
        if (data) ::munmap(data, size);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

// A thread that rewrites a byte of each page of `memory`, over and over,
// and keeps its longest gap between two pages.
class StallProbe {
public:
    explicit StallProbe(Held& memory) : thread_([this, &memory] { run(memory); }) {}
    ~StallProbe() { (void)stop(); }
    // Stops the thread; its longest gap, in milliseconds.
    double stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return std::chrono::duration<double, std::milli>(longest_).count();
    }

private:
    void run(Held& memory) {
        auto last = Clock::now();
        std::size_t at = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
            memory.data[at] = static_cast<std::byte>(static_cast<unsigned char>(memory.data[at]) + 1);
            at = at + kPage < memory.size ? at + kPage : 0;
            const auto now = Clock::now();
            longest_ = std::max(longest_, now - last);
            last = now;
        }
    }

    std::atomic<bool> stop_{false};
    Clock::duration longest_{};  // the thread's own until it is joined
    std::thread thread_;
};

// Seconds for kCallsPerRound commands, while a probe rewrites `memory`.
double run_commands(Held& memory, double& stall_ms, bool& ok) {
    host::SpawnOptions options;
    options.argv = {"/bin/true"};
    options.new_process_group = true;
    options.group_ends_with_spawner = true;
    StallProbe probe(memory);
    const auto t0 = Clock::now();
    for (int i = 0; i < kCallsPerRound; ++i) {
        auto out = host::run_command(options);
        ok = ok && out && out->status.success();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    stall_ms = probe.stop();
    return seconds;
}

void BM_BuildCommandHeldOverEmpty(benchmark::State& state) {
    double empty_s = 0, held_s = 0, stall_ms = 0, empty_stall_ms = 0;
    std::int64_t calls = 0;
    for (auto _ : state) {
        bool ok = true;
        {
            Held small(kSmall);
            double stall = 0;
            empty_s += run_commands(small, stall, ok);
            empty_stall_ms = std::max(empty_stall_ms, stall);
        }
        {
            Held held(kHeld);
            if (held.size == 0) return state.SkipWithError("cannot map 2 GiB");
            double stall = 0;
            held_s += run_commands(held, stall, ok);
            stall_ms = std::max(stall_ms, stall);
        }
        if (!ok) return state.SkipWithError("run_command(/bin/true) failed");
        calls += kCallsPerRound;
    }
    const double n = static_cast<double>(calls);
    state.counters["empty_ms"] = empty_s * 1e3 / n;
    state.counters["held_ms"] = held_s * 1e3 / n;
    state.counters["held_over_empty"] = held_s / empty_s;
    state.counters["stall_ms"] = stall_ms;
    state.counters["empty_stall_ms"] = empty_stall_ms;
}
BENCHMARK(BM_BuildCommandHeldOverEmpty)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
