/*
 * Keeps a Python error raised on one path until other code asks for it. The function from
 * signal_check runs Python's pending signal handlers and stores what they raise, while
 * keep_if_interrupt and keep store errors that were caught elsewhere. One mutex guards both slots,
 * and in each the first entry stays until it is taken.
 */
#include "vorn/python/interrupt.hpp"

#include <utility>

#include "vorn/python/gil.hpp"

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

void PendingInterrupt::keep(const pybind11::error_already_set& e) {
    std::lock_guard lock(mu_);
    if (!error_) error_ = e;
}

std::function<bool()> signal_check(std::shared_ptr<PendingInterrupt> pending) {
    return [pending = std::move(pending)]() -> bool {
        GilGuard gil;
        // With no interpreter there is no handler to run and no error to store, so the answer is
        // just to stop.
        if (!gil.ok()) return true;
        // The handlers are Python code.
        if (call_parking_at_exit([] { return PyErr_CheckSignals(); }) == 0) return false;
        pending->keep(pybind11::error_already_set());
        return true;
    };
}

std::optional<pybind11::error_already_set> PendingInterrupt::take() {
    std::lock_guard lock(mu_);
    return std::exchange(error_, std::nullopt);
}

void PendingInterrupt::keep_cause(const pybind11::error_already_set& e, VornError made) {
    std::lock_guard lock(mu_);
    if (!cause_) cause_.emplace(Cause{e, std::move(made)});
}

std::optional<PendingInterrupt::Cause> PendingInterrupt::take_cause() {
    std::lock_guard lock(mu_);
    return std::exchange(cause_, std::nullopt);
}

}  // namespace vorn::python
