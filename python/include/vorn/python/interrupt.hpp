// KeyboardInterrupt and SystemExit raised inside a filter of a local fit,
// forward or run (or while the filter's values convert) must reach the caller
// as themselves, not as the RuntimeError of a failed filter. The filter's call
// keeps the exception in its graph's PendingInterrupt and fails as usual, which
// stops the plan; once the plan has stopped, the graph method raises the kept
// exception instead of the plan's error.
#pragma once

#include <mutex>
#include <optional>

#include <pybind11/pybind11.h>

namespace vorn::python {

// Whether the exception is one of the two that must stop the program's work.
bool is_interrupt(const pybind11::error_already_set& e);

class PendingInterrupt {
public:
    // Keeps e when it is an interrupt (the first one kept wins); says whether it was.
    bool keep_if_interrupt(const pybind11::error_already_set& e);
    // The kept exception, leaving none behind.
    std::optional<pybind11::error_already_set> take();

private:
    std::mutex mu_;
    std::optional<pybind11::error_already_set> error_;
};

}  // namespace vorn::python
