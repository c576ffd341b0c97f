#include "common/hang_deadline.hpp"
#include "vorn/python/gil.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "python/embedded_python.hpp"

namespace vorn::python {
namespace {

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Whether `done` came true before the hang deadline.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + test_support::kHangDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The main thread finalizes the interpreter while another thread asks for
// its lock, as a daemon thread that wakes at exit does. The interpreter ends
// that thread by unwinding it; call_parking_at_exit parks it instead, and the
// process goes on to end as it chooses: exit status 0 says the thread parked.
[[noreturn]] void finalize_while_a_thread_asks_for_the_lock() {
    PyThreadState* state = PyThreadState_New(PyInterpreterState_Get());
    std::thread([state] {
        if (!eventually(interpreter_finalizing)) std::_Exit(3);
        call_parking_at_exit([state] { PyEval_RestoreThread(state); });
        std::_Exit(4);  // it got the lock: the interpreter did not end it
    }).detach();
    if (Py_FinalizeEx() != 0) std::_Exit(5);
    std::_Exit(eventually([] { return parked_threads() == 1; }) ? 0 : 6);
}

TEST(ExitDeathTest, AThreadEndedAtExitParks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(finalize_while_a_thread_asks_for_the_lock(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorn::python
