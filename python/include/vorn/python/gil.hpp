// Threads of our own (event delivery, parallel plan branches) and calls that
// run with the interpreter lock released must never take the lock while the
// interpreter is being torn down: in that state the lock call ends the thread
// in a way C++ frames cannot survive. The gate closes at interpreter exit (an
// atexit hook the module registers): from then on no such thread enters
// Python, and the hook waits for those that are taking the lock right then.
// It does not wait for threads running Python code (a filter blocked on a
// queue, a callback that never returns): like Python's daemon threads they
// are left where they are while the process exits; should one of them wake
// and be ended by the interpreter inside a call into Python, it parks there
// for good (call_parking_at_exit) instead of unwinding through our frames.
#pragma once

#include <cxxabi.h>

#include <cstddef>
#include <utility>

#include <pybind11/pybind11.h>

#include "vorn/core/error.hpp"

namespace vorn::python {

namespace py = pybind11;

class InterpreterGate {
public:
    // Registers the exit hook; called once at import.
    static void install(py::module_& m);
    // True when the interpreter can still be entered.
    static bool open();
};

// The error of a call made when the interpreter can no longer be entered.
VornError interpreter_gone();

// Stops the calling thread for good (the process is exiting).
[[noreturn]] void park_forever();
// How many threads have stopped so, in this process.
std::size_t parked_threads();

// Runs `call`, a call into Python made with the lock held, or a taking of the
// lock. When the interpreter ends the thread inside it (exit has begun and the
// thread took the lock back), the thread parks here: the frames that hold
// Python objects are never unwound without the lock. Unwinding does reach
// `call` itself, so it must own no Python reference: a bare C API call on
// references its caller holds (py_call.hpp has the calls built on this).
//
// The handler is libstdc++'s own idiom for a thread's forced unwinding. Its
// exception is no C++ object, so the handler's reference is bound to null;
// the reference is never read, but UBSan's null check (GCC's) reports the
// binding and, being fatal in our sanitizer builds, would end the process
// where the thread should park. That one check is off here, and only here.
template <typename Call>
[[gnu::noinline]] __attribute__((no_sanitize("null"))) decltype(auto) call_parking_at_exit(Call&& call) {
    try {
        return std::forward<Call>(call)();
    } catch (abi::__forced_unwind&) {
        park_forever();
    }
}

// Holds the interpreter lock for its lifetime when it could be taken; check
// `ok()`. Re-entrant: on a thread that already holds the lock it does nothing.
// Once the gate is closed, a thread that is not the exiting one but holds the
// lock (a daemon thread running a chain) lets go of it and stops here for
// good, as GilRelease stops one.
class GilGuard {
public:
    GilGuard();
    ~GilGuard();
    GilGuard(const GilGuard&) = delete;
    GilGuard& operator=(const GilGuard&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
    bool owned_ = false;  // we took the lock, so we release it
    PyGILState_STATE state_{};
};

// Releases the interpreter lock for its lifetime (the caller holds it). Once
// the gate is closed, the exiting thread keeps the lock, and any other thread
// (a daemon thread) lets go of it and parks for good, as it does when the
// interpreter begins to exit while the lock is released: the process is
// ending, and a thread stopped by the interpreter inside our frames would
// take the process down with it.
class GilRelease {
public:
    GilRelease();
    ~GilRelease();
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* saved_;
};

// A strong reference that can be dropped on any thread: it takes the lock to
// release the object, and leaks it when the interpreter is gone.
class SharedObject {
public:
    SharedObject() = default;
    explicit SharedObject(py::object obj) : obj_(std::move(obj)) {}
    SharedObject(const SharedObject&) = delete;
    SharedObject& operator=(const SharedObject&) = delete;
    ~SharedObject() { reset(); }

    const py::object& get() const { return obj_; }
    void reset();

private:
    py::object obj_;
};

}  // namespace vorn::python
