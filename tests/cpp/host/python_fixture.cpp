/*
 * Supplies tests that run real Python children with pickled filters, and with ways to watch those
 * children from outside. The suite set-up has the configured interpreter pickle the classes in the
 * Python source below, and leaves either a map of pickles or an error text in two function-local
 * statics. The per-test set-up reads the error text and skips the test if there is one, so the
 * helpers that look up a pickle or start a child can count on a filled map. The free functions
 * need none of this state: they read /proc and the file system to tell whether a child is inside a
 * call, running, ended or reaped.
 */
#include "python_fixture.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <iterator>
#include <string>
#include <thread>

#include "common/python_pickles.hpp"

namespace vorn::host::testing {
namespace {

// Test filters, defined in __main__ so that cloudpickle ships them by value.
constexpr const char* kFilterSource = R"PY(
import base64, json, os, sys, time
import cloudpickle

class Mean:
    def fit(self, x, y):
        return {"mean": sum(x) / len(x)}
    def forward(self, x, state):
        return [v - state["mean"] for v in x]

class Identity:
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        return x

class Doubler:
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        return [2 * v for v in x]

class Raiser:
    def fit(self, x, y):
        raise ValueError("bad fit")
    def forward(self, x, state):
        raise ValueError("bad input")

class EmptyRaiser:
    def fit(self, x, y):
        raise MemoryError()
    def forward(self, x, state):
        raise MemoryError()

class Barrier:
    _stream_mode = "barrier"
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        return sorted(x)

class Evolving:
    _stream_mode = "evolving"
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        return x

class OtherMode:
    _stream_mode = "sometimes"
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        return x

class ModeNotAText:
    _stream_mode = 1
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        return x

class ModeThatRaises:
    @property
    def _stream_mode(self):
        raise RuntimeError("no mode")
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        return x

class Printer:
    def fit(self, x, y):
        print("fit noise")
        return {"printed": True}
    def forward(self, x, state):
        print("forward noise")
        sys.stdout.write("more noise\n")
        sys.stdout.flush()
        os.write(1, b"raw noise\n")
        return x

class Sleeper:
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        # An input that is a text names a file made once the call is inside.
        if isinstance(x, str):
            open(x, "w").close()
        time.sleep(60)
        return x

class Gate:
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        # A text input names a file made once the call is inside; the call
        # returns once the file named with ".go" after it is made (or after
        # two minutes), saying which process ran it.
        open(x, "w").close()
        deadline = time.time() + 120
        while not os.path.exists(x + ".go") and time.time() < deadline:
            time.sleep(0.01)
        return {"pid": os.getpid(), "parent": os.getppid()}

class Fitted:
    def __init__(self, n):
        self.n = n

class ObjectState:
    def fit(self, x, y):
        return Fitted(len(x))
    def forward(self, x, state):
        if isinstance(state, Fitted):
            return [float(state.n)]
        return {"not restored": state}

class Echo:
    def fit(self, x, y):
        return {"x": list(x) if isinstance(x, bytes) else x, "y": y}
    def forward(self, x, state):
        return {"x": list(x) if isinstance(x, bytes) else x, "state": state}

class NotANumber:
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        return [float("nan"), 1.0]

class Number:
    def fit(self, x, y):
        return 3
    def forward(self, x, state):
        return 2.5

class WithStateDict:
    def __init__(self):
        self.seen = 0
    def fit(self, x, y):
        self.seen += 1
        return {"seen": self.seen}
    def forward(self, x, state):
        return [v + 1 for v in x]
    def state_dict(self):
        return {"seen": self.seen}

class Whoami:
    calls = 0
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        import random
        type(self).calls += 1
        return {"pid": os.getpid(), "parent": os.getppid(), "random": random.random(), "calls": type(self).calls}

class ExitFive:
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        os._exit(5)

class DeafToTerm:
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        # As a library with SIGTERM handling of its own may leave it: ignored.
        import signal
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        return x

class Journal:
    seen = []
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        # Every input this child has been given, in the order it came.
        type(self).seen.append(x[0])
        if isinstance(state, dict) and "touch" in state:
            open(state["touch"] + "-" + str(int(x[0])), "w").close()
        return list(type(self).seen)

class BatchSizes:
    def fit(self, x, y):
        return {"n": len(x), "labels": y}
    def forward(self, x, state):
        return x

filters = {name: cls() for name, cls in list(globals().items())
           if isinstance(cls, type) and hasattr(cls, "forward")}
print(json.dumps({name: base64.b64encode(cloudpickle.dumps(f)).decode() for name, f in filters.items()}))
)PY";

}  // namespace

// Empty both before the set-up has run and after it succeeded; a text here means that no test of
// the suite can run. As a function-local static it is shared by the fixtures derived from this
// one.
std::string& PythonChildTest::setup_error() {
    static std::string error;
    return error;
}

// Keyed by filter name, such as "Identity". The references that pickled() hands out point into
// this map, so entries must stay in place once the tests run.
std::map<std::string, std::vector<std::uint8_t>>& PythonChildTest::pickles() {
    static std::map<std::string, std::vector<std::uint8_t>> map;
    return map;
}

void PythonChildTest::SetUpTestSuite() {
    // GoogleTest calls this once for each suite, and a derived fixture is a suite of its own. The
    // statics outlive a suite, so a later one finds the pickles, or the error of a failed attempt,
    // and does not start the interpreter again.
    if (!pickles().empty() || !setup_error().empty()) return;
#ifndef VORN_TEST_PYTHON
    setup_error() = "no Python interpreter configured";
    return;
#else
    // Whatever text comes back is kept as the reason to skip; an empty one lets the tests run.
    setup_error() = test_support::pickle_test_filters(VORN_TEST_PYTHON, kFilterSource, pickles());
#endif
}

void PythonChildTest::SetUp() {
    // A skip raised in SetUp keeps the test body from running. A derived fixture with a SetUp of
    // its own has to call this one to keep that effect.
    if (!setup_error().empty()) GTEST_SKIP() << setup_error();
}

const std::vector<std::uint8_t>& PythonChildTest::pickled(const std::string& name) {
    auto it = pickles().find(name);
    if (it == pickles().end()) {
        // The ASSERT macros return without a value and cannot be used here, so the failure is
        // recorded and the test goes on with empty bytes. They are static because the caller gets
        // a reference.
        ADD_FAILURE() << "no test filter " << name;
        static const std::vector<std::uint8_t> none;
        return none;
    }
    return it->second;
}

ChildFilter PythonChildTest::filter(const std::string& node_id, const std::string& name, bool trainable) {
    // The node id is what later calls address, while the name picks the class: filter("slow",
    // "Sleeper") is reached with forward("slow", ...).
    return ChildFilter{node_id, pickled(name), trainable};
}

Result<PythonProcess> PythonChildTest::start(const std::vector<ChildFilter>& filters) {
    return PythonProcess::spawn("python3", filters);
}

bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds within) {
    // A steady clock keeps the wait right when the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        // With the error code, a path that cannot be examined counts as not there yet instead of
        // throwing.
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) return true;
        // Checked after the look at the file, so a wait of zero still looks once, and a file made
        // during the last sleep is still found.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A JSON text arrives in Python as a str, which is what Sleeper tests for before it makes the
// file.
Value inside_marker(const std::filesystem::path& path) { return Value::json(wire::Json(path.string())); }

std::set<pid_t> child_pids() {
    std::set<pid_t> pids;
    // Linux lists children under the thread that started them, so the main thread's list alone
    // would miss those started from a test's worker threads.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        for (pid_t pid; in >> pid;) pids.insert(pid);
    }
    return pids;
}

// A zombie keeps its /proc entry until its parent waits for it, so a missing entry means more than
// having ended. A pid that has been given to a new process reads as not reaped.
bool reaped(pid_t pid) { return !std::filesystem::exists(std::filesystem::path("/proc") / std::to_string(pid)); }

bool alive(pid_t pid) {
    // The state is the first field after the command name, which is in
    // parentheses and may itself hold spaces or parentheses.
    // Read through a stream insertion, which turns a failed read (the
    // process ending meanwhile) into an empty text instead of a throw.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::ostringstream read;
    read << stat.rdbuf();
    const std::string text = read.str();
    // Searching from the end skips parentheses in the name: in "12 (a) b) S 1" the last one is at
    // 8 and the state at 10, while the first one, at 5, would lead to the b.
    const auto close = text.rfind(')');
    // The npos test has to come first, since npos + 2 wraps round to 1. An empty text, from a
    // process that has gone, ends there as false.
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a
    // constant.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-host-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
}

// Links inside are removed without touching their targets. Declare the directory before whatever
// still uses it, as locals are destroyed in reverse order.
TempDir::~TempDir() { std::filesystem::remove_all(path); }

}  // namespace vorn::host::testing
