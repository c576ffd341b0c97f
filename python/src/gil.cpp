#include "vorn/python/gil.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "vorn/python/py_call.hpp"

namespace vorn::python {

namespace {

// Deliberately never destroyed: threads may still use it while static
// destructors run at process exit.
struct GateState {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    int inside = 0;  // threads between taking a slot and holding the lock
    std::thread::id closer;  // the thread that ran the exit hook and finalizes
};

GateState& gate() {
    static GateState* state = new GateState();
    return *state;
}

std::atomic<std::size_t> parked{0};  // threads stopped for good

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

bool enter() {
    GateState& g = gate();
    std::lock_guard lock(g.mu);
    if (g.closed || interpreter_finalizing()) return false;
    ++g.inside;
    return true;
}

void leave() {
    GateState& g = gate();
    std::lock_guard lock(g.mu);
    if (--g.inside == 0) g.cv.notify_all();
}

// Runs at interpreter exit, on the main thread, with the lock held. The
// threads it waits for are only those taking the lock at this moment: they get
// it while the hook lets go of it, and leave their slot at once.
void close_gate() {
    GateState& g = gate();
    {
        std::lock_guard lock(g.mu);
        g.closed = true;
        g.closer = std::this_thread::get_id();
    }
    PyThreadState* saved = PyEval_SaveThread();
    {
        std::unique_lock lock(g.mu);
        g.cv.wait(lock, [&] { return g.inside == 0; });
    }
    call_parking_at_exit([saved] { PyEval_RestoreThread(saved); });
}

// Whether this thread holds the interpreter lock. Python's own check cannot
// be trusted once exit has begun: when the runtime is torn down it answers yes
// on every thread. From the exit hook on, only the exiting thread holds it.
bool holds_interpreter_lock() {
    GateState& g = gate();
    {
        std::lock_guard lock(g.mu);
        if (g.closed && g.closer != std::this_thread::get_id()) return false;
    }
    return PyGILState_Check() != 0;
}

// Whether this thread is attached to the interpreter, that is, holds its
// lock, asked without PyGILState_Check, which answers yes on every thread
// once exit has begun.
bool attached() {
#if PY_VERSION_HEX >= 0x030D0000
    PyThreadState* current = PyThreadState_GetUnchecked();
#else
    PyThreadState* current = _PyThreadState_UncheckedGet();
#endif
    return current != nullptr && current == PyGILState_GetThisThreadState();
}

// A thread other than the exiting one that still holds the lock after the
// exit hook ran is a Python daemon thread in the middle of a call of ours (a
// chain running with the lock held, between two filters). Python stops such
// threads when they next take the lock; failing the call instead would hand
// its error back to the thread's Python code, which would report it while
// the process exits.
bool daemon_thread_holding_lock() {
    GateState& g = gate();
    {
        std::lock_guard lock(g.mu);
        if (!g.closed || g.closer == std::this_thread::get_id()) return false;
    }
    return attached();
}

// Lets go of the lock this thread holds and stops it for good.
[[noreturn]] void stop_daemon_thread() {
    (void)PyEval_SaveThread();
    park_forever();
}

}  // namespace

VornError interpreter_gone() { return VornError::other("the Python interpreter is shutting down"); }

void park_forever() {
    parked.fetch_add(1);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::size_t parked_threads() { return parked.load(); }

void InterpreterGate::install(py::module_& m) {
    py_call(py_attr(py_import("atexit"), "register"), {py::cpp_function(&close_gate)});
    (void)m;
}

bool InterpreterGate::open() {
    GateState& g = gate();
    std::lock_guard lock(g.mu);
    return !g.closed && !interpreter_finalizing();
}

GilGuard::GilGuard() {
    if (holds_interpreter_lock()) {
        ok_ = true;
        return;
    }
    if (daemon_thread_holding_lock()) stop_daemon_thread();
    if (!enter()) return;
    state_ = call_parking_at_exit([] { return PyGILState_Ensure(); });
    // Holding the lock, this thread is like any other Python thread: exit does
    // not wait for what it runs now.
    leave();
    ok_ = true;
    owned_ = true;
}

GilGuard::~GilGuard() {
    if (!owned_) return;
    PyGILState_Release(state_);
}

GilRelease::GilRelease() : saved_(nullptr) {
    if (InterpreterGate::open()) {
        saved_ = PyEval_SaveThread();
        return;
    }
    GateState& g = gate();
    bool exiting_thread;
    {
        std::lock_guard lock(g.mu);
        exiting_thread = g.closer == std::this_thread::get_id();
    }
    // The exit hook has run. On the exiting thread (an atexit handler of the
    // user's calling us) keep the lock: threads of ours no longer take it, so
    // nothing waits for it. Any other thread is a daemon thread that would be
    // stopped in the middle of the plan: it lets go of the lock and stops here.
    if (exiting_thread) return;
    stop_daemon_thread();
}

GilRelease::~GilRelease() {
    if (saved_ == nullptr) return;
    if (!enter()) park_forever();
    PyThreadState* saved = saved_;
    call_parking_at_exit([saved] { PyEval_RestoreThread(saved); });
    leave();
}

void SharedObject::reset() {
    if (!obj_) return;
    GilGuard lock;
    if (lock.ok()) {
        py_drop(std::exchange(obj_, py::object()));
    } else {
        (void)obj_.release();  // the interpreter is gone: nothing left to release it to
    }
}

}  // namespace vorn::python
