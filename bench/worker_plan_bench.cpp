// One AssignPlan forward of one trivial cloudpickled filter through
// Worker::execute_plan, child start included (each plan starts its own child
// and releases the previous plan's), against the floor: starting the same
// interpreter, importing cloudpickle and hearing it say so on a pipe, then
// killing and reaping it (as the worker ends a child). Both run in every
// iteration, so load on the machine hits them alike; `plan_over_floor` is the
// ratio.
//
// The interpreter is "python3" from PATH: run with the venv first, e.g.
//   PATH=$PWD/.venv/bin:$PATH build/dev/bench/worker_plan_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "vorn/host/process.hpp"
#include "vorn/server/worker.hpp"
#include "vorn/wire/base64.hpp"

namespace {

using namespace vorn;
using Clock = std::chrono::steady_clock;

constexpr const char* kPickleIdentity = R"PY(
import base64, sys
import cloudpickle
class Identity:
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        return x
sys.stdout.write(base64.b64encode(cloudpickle.dumps(Identity())).decode())
)PY";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void BM_PlanForwardAgainstInterpreterStart(benchmark::State& state) {
    std::signal(SIGPIPE, SIG_IGN);
    host::SpawnOptions pickle;
    pickle.argv = {"python3", "-c", kPickleIdentity};
    auto pickled = host::run_command(pickle);
    if (!pickled || !pickled->status.success()) return state.SkipWithError("cannot run python3 with cloudpickle");
    auto bytes = wire::base64_decode(pickled->stdout_text);
    if (!bytes) return state.SkipWithError("unreadable pickle");

    std::string root_template = (std::filesystem::temp_directory_path() / "vorn-bench-XXXXXX").string();
    const std::filesystem::path root = ::mkdtemp(root_template.data());
    double plan_s = 0;
    double floor_s = 0;
    {
        server::Worker worker("bench", Capabilities{}, root);
        SerializedPlan plan;
        plan.plan_id = "bench";
        plan.plan = ExecutionPlan::execute("a");
        plan.filters = {SerializedFilter{"a", *bytes, std::nullopt, {}, false}};
        plan.input = InputSource::inline_value(Value::tensor({1, 2, 3}, {3}));
        host::SpawnOptions floor;
        floor.argv = {"python3", "-c", "import cloudpickle, sys; sys.stdout.write('ready'); sys.stdout.flush(); sys.stdin.read()"};
        floor.stdin_mode = host::Stdio::Pipe;
        floor.stdout_mode = host::Stdio::Pipe;
        floor.stderr_mode = host::Stdio::Inherit;

        for (auto _ : state) {
            auto t0 = Clock::now();
            PlanResult r = worker.execute_plan(plan);
            plan_s += seconds_since(t0);
            if (!r.is_success()) return state.SkipWithError(r.debug().c_str());

            t0 = Clock::now();
            auto child = host::Process::spawn(floor);
            if (!child) return state.SkipWithError("floor spawn failed");
            char buf[5];
            std::size_t got = 0;
            while (got < sizeof buf) {
                const ssize_t n = ::read(child->stdout_fd(), buf + got, sizeof buf - got);
                if (n <= 0) return state.SkipWithError("floor child ended early");
                got += static_cast<std::size_t>(n);
            }
            (void)child->kill();
            (void)child->wait();
            floor_s += seconds_since(t0);
        }
    }
    std::filesystem::remove_all(root);
    const double n = static_cast<double>(state.iterations());
    state.counters["plan_ms"] = plan_s * 1e3 / n;
    state.counters["floor_ms"] = floor_s * 1e3 / n;
    state.counters["plan_over_floor"] = plan_s / floor_s;
}
BENCHMARK(BM_PlanForwardAgainstInterpreterStart)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
