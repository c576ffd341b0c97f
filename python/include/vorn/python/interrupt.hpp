// KeyboardInterrupt and SystemExit raised inside a filter of a local fit,
// forward or run (or while the filter's values convert) must reach the caller
// as themselves, not as the RuntimeError of a failed filter. The filter's call
// keeps the exception in its graph's PendingInterrupt and fails as usual, which
// stops the plan; once the plan has stopped, the graph method raises the kept
// exception instead of the plan's error.
//
// Ctrl-C during a wait that runs no Python code (a remote call, parallel
// branches, serve()) must end the wait too: Python runs its signal handlers
// only on the main thread, between Python instructions. Such a wait asks a
// signal check now and then, which runs the pending handlers and keeps what
// they raised in the same PendingInterrupt.
//
// Any other exception a filter raises becomes the plan's error; it is kept
// here too, with the error made of it, so that the RuntimeError the graph
// method raises can name it as its __cause__ and the filter's own traceback is
// not lost.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorn/core/error.hpp"

#include <pybind11/pybind11.h>

namespace vorn::python {

// Whether the exception is one of the two that must stop the program's work.
bool is_interrupt(const pybind11::error_already_set& e);

class PendingInterrupt {
public:
    // Keeps e when it is an interrupt (the first one kept wins); says whether it was.
    bool keep_if_interrupt(const pybind11::error_already_set& e);
    // Keeps e whatever it is (the first one kept wins): a signal handler's exception.
    void keep(const pybind11::error_already_set& e);
    // The kept exception, leaving none behind.
    std::optional<pybind11::error_already_set> take();

    // A filter's exception and the error made of it.
    struct Cause {
        pybind11::error_already_set error;
        VornError made;
    };
    // Keeps a filter's exception (the first one kept wins). Needs the
    // interpreter lock.
    void keep_cause(const pybind11::error_already_set& e, VornError made);
    // The kept filter exception, leaving none behind. Needs the interpreter
    // lock (the caller drops what it takes).
    std::optional<Cause> take_cause();

private:
    std::mutex mu_;
    std::optional<pybind11::error_already_set> error_;
    std::optional<Cause> cause_;
};

// A check for a wait with the interpreter lock released: it takes the lock,
// runs the pending signal handlers (on the main thread; elsewhere nothing is
// pending) and, when a handler raised (KeyboardInterrupt for Ctrl-C), keeps
// the exception in `pending` and says stop. Once the interpreter exits it
// says stop too.
std::function<bool()> signal_check(std::shared_ptr<PendingInterrupt> pending);

}  // namespace vorn::python
