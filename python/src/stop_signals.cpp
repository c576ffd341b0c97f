#include "vorn/python/stop_signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include <pybind11/pybind11.h>

namespace vorn::python {

namespace {

// A signal handler can reach nothing but a global; a lock-free atomic is
// safe to touch from one.
std::atomic<int> g_caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kStopSignals[] = {SIGTERM, SIGHUP};

// The first one wins: it is the one the process ends by.
extern "C" void note_stop_signal(int signal_number) {
    int none = 0;
    g_caught.compare_exchange_strong(none, signal_number);
}

bool at_default(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

bool is_ours(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == &note_stop_signal;
}

}  // namespace

StopSignals::StopSignals(bool on_main_thread) {
    if (!on_main_thread) return;
    struct sigaction ours{};
    ours.sa_handler = &note_stop_signal;
    sigemptyset(&ours.sa_mask);
    // The threads it lands on (any of the process's) go on with what they were doing.
    ours.sa_flags = SA_RESTART;
    for (int signal_number : kStopSignals) {
        Taken taken{signal_number, {}};
        if (sigaction(signal_number, nullptr, &taken.before) != 0 || !at_default(taken.before)) continue;
        // Nothing was caught before the first is taken (a serve() that
        // caught one has ended the process).
        if (taken_.empty()) g_caught.store(0);
        if (sigaction(signal_number, &ours, nullptr) == 0) taken_.push_back(taken);
    }
}

StopSignals::~StopSignals() { release(); }

int StopSignals::caught() const { return taken_.empty() ? 0 : g_caught.load(); }

void StopSignals::release() {
    if (taken_.empty()) return;
    for (const Taken& taken : taken_) {
        struct sigaction now{};
        if (sigaction(taken.signal_number, nullptr, &now) == 0 && is_ours(now)) {
            sigaction(taken.signal_number, &taken.before, nullptr);
        }
    }
    taken_.clear();
    // Read once the handler is gone: a signal that comes later meets the
    // default and ends the process itself.
    if (const int signal_number = g_caught.exchange(0); signal_number != 0) end_by_signal(signal_number);
}

bool StopSignals::on_main_thread() {
    try {
        const pybind11::object main = pybind11::module_::import("threading").attr("main_thread")();
        return main.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
    } catch (const pybind11::error_already_set&) {
        return false;
    } catch (const pybind11::cast_error&) {
        return false;
    }
}

void end_by_signal(int signal_number) {
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal_number, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    std::fflush(stderr);
    // Delivered to this thread before raise() returns.
    ::raise(signal_number);
    // Only for a signal whose default is not to end the process (neither of ours).
    ::_exit(128 + signal_number);
}

}  // namespace vorn::python
