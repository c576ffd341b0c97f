/*
 * Supplies worker tests with filters pickled by a real Python interpreter, and with helpers for
 * the PATH and scripts their children use. The suite set-up runs the embedded Python source once
 * per process and leaves either a map from name to pickled bytes or an error text, both held in
 * function-local statics shared by every suite built on the fixture. Each test's set-up then reads
 * that error and skips the test if there is one. Lookups of pickles rely on the suite set-up
 * having run first. The PATH helper changes the environment of the whole process, so it affects
 * everything started while it lives.
 */
#include "python_support.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "common/python_pickles.hpp"

namespace vorn::server::testing {
namespace {

// Test filters, defined in __main__ so that cloudpickle ships them by value.
constexpr const char* kFilterSource = R"PY(
import base64, json, os, sys
import cloudpickle

class AddOne:
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        return [v + 1 for v in x]

class Mean:
    def fit(self, x, y):
        return {"mean": sum(x) / len(x)}
    def forward(self, x, state):
        return [v - state["mean"] for v in x]

class Scale:
    def __init__(self, k):
        self.k = k
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        return [v * self.k for v in x]

class BatchCount:
    def fit(self, x, y):
        return {"n": len(x), "labels": y}
    def forward(self, x, state):
        return [v * 10 for v in x]

class FitLogger:
    def fit(self, x, y):
        with open(os.environ["VORN_TEST_FIT_LOG"], "a") as f:
            f.write("fit\n")
        return {"fitted": True}
    def forward(self, x, state):
        return x

class Same:
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        return x

class Counted:
    """A fitted model that notes each time it is unpickled."""
    def __init__(self, w):
        self.w = w
    def __setstate__(self, state):
        self.__dict__.update(state)
        with open(os.environ["VORN_TEST_FIT_LOG"], "a") as f:
            f.write("unpickled\n")

class CountedFit:
    def fit(self, x, y):
        return Counted(2.0)
    def forward(self, x, state):
        return [v * state.w for v in x]

class WhereAmI:
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        return {"env": os.environ.get("VORN_TEST_ENV", "")}

class Hang:
    """Adds its child's pid as a line to $VORN_TEST_HANG_MARK, then never returns."""
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        import time
        with open(os.environ["VORN_TEST_HANG_MARK"], "a") as f:
            f.write(str(os.getpid()) + "\n")
        while True:
            time.sleep(1)

class HoldFirst:
    """Adds one. Its first forward adds its child's pid as a line to
    $VORN_TEST_HANG_MARK, then waits until the file $VORN_TEST_RELEASE exists."""
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        import time
        if not getattr(self, "held", False):
            self.held = True
            with open(os.environ["VORN_TEST_HANG_MARK"], "a") as f:
                f.write(str(os.getpid()) + "\n")
            while not os.path.exists(os.environ["VORN_TEST_RELEASE"]):
                time.sleep(0.01)
        return [v + 1 for v in x]

class Pid:
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        return [float(os.getpid())]

class Remember:
    """How many forwards its interpreter ran before this one (module state)."""
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        seen = getattr(sys, "_vorn_test_seen", 0)
        sys._vorn_test_seen = seen + 1
        return [float(seen)]

class SortDown:
    """A barrier: sorts all it is given, so it must see the whole input."""
    _stream_mode = "barrier"
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        return sorted(x, reverse=True)

class RunningSum:
    """Evolving: its output for one chunk is its state for the next, so a
    stream of chunks sums on from where the chunk before it ended."""
    _stream_mode = "evolving"
    def fit(self, x, y):
        return [0.0]
    def forward(self, x, state):
        total = state[-1] if state else 0.0
        out = []
        for v in x:
            total += v
            out.append(total)
        return out

class Killer:
    def fit(self, x, y):
        return {}
    def forward(self, x, state):
        os.kill(os.getpid(), 9)

objects = {name: cls() for name, cls in list(globals().items())
           if isinstance(cls, type) and hasattr(cls, "forward") and cls is not Scale}
objects["Scale2"] = Scale(2)
objects["scale3"] = Scale(3)
objects["counted3"] = Counted(3.0)
print(json.dumps({name: base64.b64encode(cloudpickle.dumps(o)).decode() for name, o in objects.items()}))
)PY";

// Empty means that no set-up has failed so far; any other text is the reason each test of the
// fixture gives for skipping. Being a local static, it is built on first use, whichever suite
// comes first.
std::string& setup_error() {
    static std::string error;
    return error;
}

// Filled by the suite set-up and only looked up afterwards, which keeps the references handed out
// by pickled() valid for the rest of the process.
test_support::Pickles& pickles() {
    static test_support::Pickles map;
    return map;
}

}  // namespace

// The interpreter is fixed when the tests are compiled. Without the macro the path is empty, which
// the suite set-up turns into a skip reason.
std::filesystem::path PythonWorkerTest::python() {
#ifdef VORN_TEST_PYTHON
    return VORN_TEST_PYTHON;
#else
    return {};
#endif
}

void PythonWorkerTest::SetUpTestSuite() {
    // GoogleTest calls this once for each suite that derives from the fixture. Earlier pickles or
    // an earlier error both end it here, so the interpreter is not run again, and a failed set-up
    // is not retried by every later suite.
    if (!pickles().empty() || !setup_error().empty()) return;
    if (python().empty()) {
        setup_error() = "no Python interpreter configured";
        return;
    }
    // The worker starts "python3" from PATH, which this puts first.
    setup_error() = test_support::pickle_test_filters(python(), kFilterSource, pickles());
}

void PythonWorkerTest::SetUp() {
    // Skipping in SetUp keeps the test body from running, so a machine without a usable
    // interpreter reports skipped tests, not failed ones.
    if (!setup_error().empty()) GTEST_SKIP() << setup_error();
}

const std::vector<std::uint8_t>& PythonWorkerTest::pickled(const std::string& name) {
    auto it = pickles().find(name);
    if (it == pickles().end()) {
        // A misspelt name marks the test failed but lets it run on with empty bytes. The empty
        // vector is static because the function returns a reference, which must outlive the call.
        ADD_FAILURE() << "no test filter " << name;
        static const std::vector<std::uint8_t> none;
        return none;
    }
    return it->second;
}

// The name is looked up among the pickles, so one class can serve several nodes of a plan under
// different node ids.
SerializedFilter PythonWorkerTest::filter(const std::string& node_id, const std::string& name, bool trainable) {
    SerializedFilter f;
    f.node_id = node_id;
    f.pickled_filter = pickled(name);
    f.trainable = trainable;
    return f;
}

ScopedPath::ScopedPath(const std::string& path) {
    // Copied before PATH is overwritten, since getenv's pointer may not survive setenv. When PATH
    // was not set at all, old_ stays without a value. The new text replaces PATH whole; a caller
    // who still needs the old directories must include them.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", path.c_str(), 1);
}

ScopedPath::~ScopedPath() {
    // An unset PATH is unset again, not left as an empty string, which is a different state.
    // Nested objects must end in reverse order of creation, or an outer value is restored too
    // early.
    if (old_) {
        ::setenv("PATH", old_->c_str(), 1);
    } else {
        ::unsetenv("PATH");
    }
}

void write_script(const std::filesystem::path& path, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. That
    // matters because Linux refuses to execute a file still open for writing. An existing file at
    // the path is overwritten.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
}

}  // namespace vorn::server::testing
