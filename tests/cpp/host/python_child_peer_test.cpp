// The worker's side of the Python child against outside peers: the command
// lines it writes, read back by Python's own json module, and children killed
// while several threads keep them busy.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <random>
#include <thread>

#include "common/hang_deadline.hpp"
#include "python_fixture.hpp"
#include "vorn/host/process.hpp"
#include "vorn/host/children/python_process.hpp"
#include "vorn/host/children/subprocess_filter.hpp"
#include "vorn/wire/json_reader.hpp"

namespace vorn::host {
namespace {

using namespace std::chrono_literals;
using testing::PythonChildTest;
using testing::TempDir;

Value tensor(std::vector<double> values) {
    auto n = values.size();
    return Value::tensor(std::move(values), {n});
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A stand-in interpreter that records every command line it is sent and
// answers each with `reply`.
std::string recording_child(const std::filesystem::path& dir, std::string_view reply = R"({"ok": true})") {
    auto script = dir / "python3";
    std::ofstream(script) << "#!/bin/sh\nwhile IFS= read -r cmd; do printf '%s\\n' \"$cmd\" >> '"
                          << (dir / "commands").string() << "'; printf '%s\\n' '" << reply << "'; done\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script.string();
}

#ifdef VORN_TEST_PYTHON
// The same in Python, which also records the bytes after a line that has
// some (a line beginning {"attached":N,), as they came.
std::string recording_python_child(const std::filesystem::path& dir) {
    auto script = dir / "python3";
    std::ofstream(script) << "#!" << VORN_TEST_PYTHON << "\n"
                          << "import re, sys\n"
                             "with open(" << std::quoted((dir / "commands").string()) << ", 'ab') as record:\n"
                             "    for line in iter(sys.stdin.buffer.readline, b''):\n"
                             "        m = re.match(rb'\\{\"attached\":(\\d+),', line)\n"
                             "        record.write(line + (sys.stdin.buffer.read(int(m[1])) if m else b''))\n"
                             "        record.flush()\n"
                             "        sys.stdout.write('{\"ok\": true}\\n')\n"
                             "        sys.stdout.flush()\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script.string();
}
#endif

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(PythonChildPeer, CommandLinesAreCompactJson) {
#ifndef VORN_TEST_PYTHON
    GTEST_SKIP() << "no Python interpreter configured";
#else
    TempDir dir;
    {
        auto child = PythonProcess::spawn(recording_python_child(dir.path), {{"n\u00e9\"1", {0, 1, 2, 255}, false}});
        ASSERT_TRUE(child) << child.error().message();
        auto doc = wire::parse_json(R"({"z": [1, {"b\u00ff": null, "a\t": "\u00e9\u0001"}], "Z": true, "a": -2})");
        ASSERT_TRUE(doc);
        const Value json = Value::json(*doc);
        const Value bytes = Value::bytes({7, 0, 255});
        const Value grid = Value::tensor({1.5, -2, 0, 3}, {2, 2});
        ASSERT_TRUE(child->fit("n", grid, &json));
        ASSERT_TRUE(child->fit("n", bytes, nullptr));
        ASSERT_TRUE(child->forward("n", Value::empty(), json));
        ASSERT_TRUE(child->composite_fit({"a", "b"}, grid, &bytes));
        ASSERT_TRUE(child->batched_fit({"a"}, json, nullptr, 7));
        ASSERT_TRUE(child->set_state("n", bytes));
    }
    // Python re-writes each line compactly, keys in the order read: the same
    // bytes. A line that carries values begins with the count of the bytes
    // after it, and its tensors are the little-endian floats at their offsets
    // there, read here with struct. The last line is the SHUTDOWN of the drop.
    SpawnOptions check;
    check.argv = {VORN_TEST_PYTHON, "-c",
                  "import json, math, struct, sys\n"
                  "data = open(sys.argv[1], 'rb').read()\n"
                  "pos, cmds = 0, []\n"
                  "def tensors(v, after):\n"
                  "    if isinstance(v, list):\n"
                  "        for x in v: tensors(x, after)\n"
                  "    elif isinstance(v, dict):\n"
                  "        if v.get('type') == 'F64':\n"
                  "            d = v['data']\n"
                  "            print(d['shape'], struct.unpack_from('<%dd' % math.prod(d['shape']), after, d['at']))\n"
                  "        for x in v.values(): tensors(x, after)\n"
                  "while pos < len(data):\n"
                  "    end = data.index(b'\\n', pos)\n"
                  "    line, pos = data[pos:end].decode('utf-8'), end + 1\n"
                  "    doc = json.loads(line)\n"
                  "    again = json.dumps(doc, separators=(',', ':'), ensure_ascii=False)\n"
                  "    if again != line: print('differs:', line, again)\n"
                  "    after = b''\n"
                  "    if 'attached' in doc:\n"
                  "        after, pos = data[pos:pos + doc['attached']], pos + doc['attached']\n"
                  "        print(doc['cmd'], 'attached', len(after), 'first' if next(iter(doc)) == 'attached' else 'not first')\n"
                  "    tensors(doc, after)\n"
                  "    cmds.append(doc['cmd'])\n"
                  "print(cmds)\n",
                  (dir.path / "commands").string()};
    auto out = run_command(check, test_support::kHangDeadline);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->stdout_text,
              "FIT attached 32 first\n"
              "[2, 2] (1.5, -2.0, 0.0, 3.0)\n"
              "FIT attached 0 first\n"
              "FORWARD attached 0 first\n"
              "COMPOSITE_FIT attached 32 first\n"
              "[2, 2] (1.5, -2.0, 0.0, 3.0)\n"
              "BATCHED_FIT attached 0 first\n"
              "['LOAD', 'FIT', 'FIT', 'FORWARD', 'COMPOSITE_FIT', 'BATCHED_FIT', 'SET_STATE', 'SHUTDOWN']\n")
        << out->stderr_text;
#endif
}

TEST(PythonChildPeer, RefusedLoadStillTellsTheChildToShutDown) {
    TempDir dir;
    const auto before = testing::child_pids();
    auto child = PythonProcess::spawn(recording_child(dir.path, R"({"ok": false, "error": "no"})"), {});
    ASSERT_FALSE(child);
    EXPECT_TRUE(child.error().text().starts_with("LOAD failed: no (interpreter: ")) << child.error().text();
    EXPECT_EQ(read_text(dir.path / "commands"), "{\"cmd\":\"LOAD\",\"filters\":[]}\n{\"cmd\":\"SHUTDOWN\"}\n");
    EXPECT_EQ(testing::child_pids(), before);
}

TEST(PythonChildPeer, ChildThatEndsInTheMiddleOfAReplyShowsWhatItWrote) {
    TempDir dir;
    auto script = dir.path / "python3";
    std::ofstream(script) << "#!/bin/sh\nread -r load; printf '{\"ok\": true}\\n'\n"
                             "read -r cmd; printf '{\"ok\": true, \"result\": {\"type\": \"Tensor\", \"values\": [1, 2'; exit 0\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    auto child = PythonProcess::spawn(script.string(), {});
    ASSERT_TRUE(child) << child.error().message();
    auto cut = child->forward("a", Value::empty(), Value::empty());
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text(),
              "parse python response: EOF while parsing a list at line 1 column 57\n"
              "raw: {\"ok\": true, \"result\": {\"type\": \"Tensor\", \"values\": [1, 2");
    // The child has gone: the next command fails with how it ended, which
    // ever pipe end it closed last, and the process is unusable from then on.
    auto next = child->forward("a", Value::empty(), Value::empty());
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().text(), "python process closed stdout (crashed?) (exit status 0)");
    EXPECT_EQ(child->forward("a", Value::empty(), Value::empty()).error().text(),
              "python process unusable: " + next.error().text());
}

class PythonChildUnderLoad : public PythonChildTest {};

TEST_F(PythonChildUnderLoad, KilledChildrenFailTheirCallersAndLeaveNothingBehind) {
    const std::size_t fds_before = open_descriptors();
    const auto children_before = testing::child_pids();
    constexpr int kChildren = 4;
    constexpr int kThreadsPerChild = 3;
    std::vector<PythonProcessPtr> processes;
    std::vector<pid_t> pids;
    for (int c = 0; c < kChildren; ++c) {
        auto p = start({filter("id", "Identity")});
        ASSERT_TRUE(p) << p.error().message();
        pids.push_back(p->pid());
        processes.push_back(std::make_shared<SharedPythonProcess>(std::move(*p)));
    }

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::string> unexpected_texts(kChildren * kThreadsPerChild);
    // Failed calls per thread: a thread of a killed child is watched until it
    // has failed again after its first failure.
    std::vector<std::atomic<int>> failures(kChildren * kThreadsPerChild);
    std::vector<std::thread> threads;
    for (int c = 0; c < kChildren; ++c) {
        auto node = std::make_shared<SubprocessFilter>("id", processes[c], false, pickled("Identity"));
        for (int t = 0; t < kThreadsPerChild; ++t) {
            threads.emplace_back([&, node, slot = c * kThreadsPerChild + t] {
                bool failed_once = false;
                for (int i = 0; !stop && i < 100000; ++i) {
                    const double v = slot * 1e6 + i;
                    auto out = node->forward(tensor({v, v + 1}), Value::empty());
                    if (out) {
                        // No reply is ever taken for another command's, and none
                        // comes after the child was found dead.
                        if (*out != tensor({v, v + 1}) || failed_once) ++wrong;
                        continue;
                    }
                    const std::string& text = out.error().text();
                    const bool first = text == "python process closed stdout (crashed?) (killed by signal 9)";
                    const bool later = text.starts_with("python process unusable: ");
                    if (!(first || later) || (failed_once && !later)) unexpected_texts[slot] = text;
                    failed_once = true;
                    ++failures[slot];
                }
            });
        }
    }
    // Kill half of the children while every thread keeps its child busy.
    std::mt19937 rng(7);
    for (int c = 0; c < kChildren; c += 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 200));
        ::kill(pids[c], SIGKILL);
    }
    const auto deadline = std::chrono::steady_clock::now() + test_support::kHangDeadline;
    const auto all_failed_twice = [&] {
        for (int c = 0; c < kChildren; c += 2)
            for (int t = 0; t < kThreadsPerChild; ++t)
                if (failures[c * kThreadsPerChild + t] < 2) return false;
        return true;
    };
    while (!all_failed_twice() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    stop = true;
    for (auto& th : threads) th.join();

    EXPECT_TRUE(all_failed_twice());
    EXPECT_EQ(wrong.load(), 0);
    for (const auto& text : unexpected_texts) EXPECT_EQ(text, "");
    for (int c = 0; c < kChildren; ++c) {
        const bool killed = c % 2 == 0;
        EXPECT_EQ(processes[c]->process.failure().has_value(), killed) << c;
    }
    processes.clear();
    for (pid_t pid : pids) EXPECT_TRUE(testing::reaped(pid)) << pid;
    EXPECT_EQ(testing::child_pids(), children_before);
    EXPECT_EQ(open_descriptors(), fds_before);
}

TEST_F(PythonChildUnderLoad, ChildrenStartedTogetherHoldNoneOfEachOthersPipes) {
    // A pipe end of one child held by another would keep its reader from ever
    // seeing the end of a killed child's output.
    constexpr int kChildren = 6;
    std::vector<std::optional<PythonProcess>> children(kChildren);
    std::vector<std::thread> starters;
    for (int c = 0; c < kChildren; ++c) {
        starters.emplace_back([&, c] {
            auto p = start({filter("slow", "Sleeper")});
            if (p) children[c].emplace(std::move(*p));
        });
    }
    for (auto& th : starters) th.join();
    for (int c = 0; c < kChildren; ++c) ASSERT_TRUE(children[c]) << c;

    std::vector<std::thread> callers;
    std::vector<std::string> texts(kChildren);
    TempDir dir;
    const auto inside = [&](int c) { return dir.path / ("inside-" + std::to_string(c)); };
    for (int c = 0; c < kChildren; ++c) {
        callers.emplace_back([&, c] {
            auto out = children[c]->forward("slow", testing::inside_marker(inside(c)), Value::empty());
            texts[c] = out ? "answered" : out.error().text();
        });
    }
    for (int c = 0; c < kChildren; ++c) EXPECT_TRUE(testing::wait_for_file(inside(c))) << c;
    const auto killed = std::chrono::steady_clock::now();
    for (int c = 0; c < kChildren; ++c) ::kill(children[c]->pid(), SIGKILL);
    for (auto& th : callers) th.join();
    // The callers end with their children, not when the sleeping filter
    // would answer (after a minute).
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 30s);
    for (const auto& text : texts) EXPECT_EQ(text, "python process closed stdout (crashed?) (killed by signal 9)");
}

}  // namespace
}  // namespace vorn::host
