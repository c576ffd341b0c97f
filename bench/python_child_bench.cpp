// Round trips through a live Python child against bare Python doing the least
// the same exchange needs: a line echo, json.loads + json.dumps of the same
// list, and starting the interpreter with cloudpickle imported.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vorn/host/process.hpp"
#include "vorn/host/children/python_process.hpp"
#include "vorn/wire/base64.hpp"
#include "vorn/wire/json_reader.hpp"

namespace {

using namespace vorn;
using namespace vorn::host;

#ifndef VORN_BENCH_PYTHON
// A build can define this to name another interpreter; without it, python3 is used. Every Python
// started here goes through kPython, so the children and the bare peers run on the same one.
#define VORN_BENCH_PYTHON "python3"
#endif

const std::string kPython = VORN_BENCH_PYTHON;

// The static initialiser runs Python once and later calls copy the bytes. Pickling with the
// interpreter that later loads the filter keeps both ends on one Python and cloudpickle.
std::vector<std::uint8_t> identity_pickle() {
    static std::vector<std::uint8_t> bytes = [] {
        SpawnOptions options;
        options.argv = {kPython, "-c",
                        "import base64, cloudpickle\n"
                        "class Identity:\n"
                        "    def fit(self, x, y): return {}\n"
                        "    def forward(self, x, state): return x\n"
                        "print(base64.b64encode(cloudpickle.dumps(Identity())).decode())\n"};
        auto out = run_command(options);
        if (!out || !out->status.success()) std::abort();
        // The pickle is binary, so it crosses stdout as base64; the newline that print adds has to
        // go before decoding.
        std::string text = out->stdout_text;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return *wire::base64_decode(text);
    }();
    return bytes;
}

// For n = 10 this gives 0.5, 0.87, ... 3.83, the same numbers as in the line python_line_echo
// sends, so change both together.
Value values_of(std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i) * 0.37 + 0.5;
    return Value::tensor(std::move(v), {n});
}

void child_forward(benchmark::State& state) {
    // Spawned before the loop, so starting Python and loading the filter stay out of the
    // round-trip time; child_spawn_load measures those.
    auto child = PythonProcess::spawn(kPython, {{"id", identity_pickle(), false}});
    if (!child) {
        state.SkipWithError(child.error().message().c_str());
        return;
    }
    Value input = values_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto out = child->forward("id", input, Value::empty());
        if (!out) state.SkipWithError(out.error().message().c_str());
        benchmark::DoNotOptimize(out);
    }
}
// Arg 10 pairs with python_line_echo and shows the fixed cost of a call; Arg 1'000'000 matches the
// list length in python_json_loads_dumps, where the data dominates.
BENCHMARK(child_forward)->Arg(10)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// A Python child that answers each line it reads: with the line itself
// (echo), or, for the JSON peer, with the text of json.dumps(json.loads(t))
// where t is the list the line announces.
struct PeerChild {
    Process process;
    // Bytes read from the child but not yet consumed as a reply; kept between calls because a read
    // need not end at a newline.
    std::string pending;

    static PeerChild start(const std::string& code) {
        SpawnOptions options;
        options.argv = {kPython, "-c", code};
        options.stdin_mode = Stdio::Pipe;
        // Python tracebacks reach the terminal this way, so a failing script can be seen.
        options.stderr_mode = Stdio::Inherit;
        auto p = Process::spawn(options);
        if (!p) std::abort();
        return PeerChild{std::move(*p), {}};
    }
    // One lockstep round trip: send the whole line, then block until one full reply line is in.
    // The line must end in a newline and the child must flush one line per request, or the read
    // waits forever.
    void exchange(const std::string& line) {
        const char* d = line.data();
        std::size_t left = line.size();
        while (left) {
            // A pipe may take only part of the data, so the rest is sent in further writes.
            ssize_t n = ::write(process.stdin_fd(), d, left);
            if (n <= 0) std::abort();
            d += n;
            left -= static_cast<std::size_t>(n);
        }
        char buf[65536];
        for (;;) {
            auto nl = pending.find('\n');
            if (nl != std::string::npos) {
                // Drops the reply with its newline: for "done\n" nl is 4 and 5 bytes go. Anything
                // after it stays for the next call.
                pending.erase(0, nl + 1);
                return;
            }
            ssize_t n = ::read(process.stdout_fd(), buf, sizeof buf);
            // Zero means the child closed its stdout, so no reply can come any more.
            if (n <= 0) std::abort();
            pending.append(buf, static_cast<std::size_t>(n));
        }
    }
};

// The child flushes after each line because output to a pipe is buffered; unflushed, the echo
// would never reach exchange.
void python_line_echo(benchmark::State& state) {
    auto peer = PeerChild::start(
        "import sys\n"
        "for line in sys.stdin.buffer:\n"
        "    sys.stdout.buffer.write(line)\n"
        "    sys.stdout.buffer.flush()\n");
    // The same line a 10-value FORWARD sends.
    std::string line = R"({"cmd":"FORWARD","data":{"data":{"shape":[10],"values":[0.5,0.87,1.24,1.61,1.98,2.35,2.72,3.09,3.46,3.83]},"type":"Tensor"},"node_id":"id","state":{"type":"Empty"}})"
                       "\n";
    for (auto _ : state) peer.exchange(line);
}
BENCHMARK(python_line_echo)->Unit(benchmark::kMicrosecond);

// The list is built and kept inside the child, so only two short lines cross the pipes and the
// time is almost all loads and dumps.
void python_json_loads_dumps(benchmark::State& state) {
    auto peer = PeerChild::start(
        "import json, sys\n"
        "text = json.dumps([i * 0.37 + 0.5 for i in range(1000000)])\n"
        "for line in sys.stdin:\n"
        "    json.dumps(json.loads(text))\n"
        "    sys.stdout.write('done\\n')\n"
        "    sys.stdout.flush()\n");
    // The text is ignored; its newline releases one pass of the child's loop.
    for (auto _ : state) peer.exchange("go\n");
}
BENCHMARK(python_json_loads_dumps)->Unit(benchmark::kMicrosecond);

void child_spawn_load(benchmark::State& state) {
    // Built outside the loop so that the Python run behind identity_pickle is not timed.
    std::vector<ChildFilter> filters{{"id", identity_pickle(), false}};
    for (auto _ : state) {
        // The child is destroyed at the end of each pass, so its teardown counts in the time too.
        auto child = PythonProcess::spawn(kPython, filters);
        if (!child) state.SkipWithError(child.error().message().c_str());
    }
}
BENCHMARK(child_spawn_load)->Unit(benchmark::kMillisecond);

// The baseline for child_spawn_load: run_command yields an exit status, so each pass covers start,
// import and exit.
void python_start_with_cloudpickle(benchmark::State& state) {
    SpawnOptions options;
    options.argv = {kPython, "-c", "import cloudpickle"};
    for (auto _ : state) {
        auto out = run_command(options);
        if (!out || !out->status.success()) state.SkipWithError("python failed");
    }
}
BENCHMARK(python_start_with_cloudpickle)->Unit(benchmark::kMillisecond);

}  // namespace
