#include "vorn/python/interrupt.hpp"

#include <utility>

namespace vorn::python {

bool is_interrupt(const pybind11::error_already_set& e) {
    return e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit);
}

bool PendingInterrupt::keep_if_interrupt(const pybind11::error_already_set& e) {
    if (!is_interrupt(e)) return false;
    std::lock_guard lock(mu_);
    if (!error_) error_ = e;
    return true;
}

std::optional<pybind11::error_already_set> PendingInterrupt::take() {
    std::lock_guard lock(mu_);
    return std::exchange(error_, std::nullopt);
}

}  // namespace vorn::python
