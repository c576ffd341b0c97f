// StopSignals: SIGTERM and SIGHUP stop Worker.serve() as Ctrl-C does.
// Service managers and containers stop a service with SIGTERM, and a closed
// terminal sends SIGHUP; left at their default, either kills the process at
// once, so the clients of running work never hear why and an environment
// built halfway stays behind. While serve() runs on the main thread (signals
// are the main program's to handle), this catches those of the two that are
// at their default: a worker started under nohup keeps ignoring SIGHUP, and a
// handler the program set itself stays in charge (serve() runs it as it runs
// Ctrl-C's). The handler only notes the signal; serve() finds it at its next
// wake-up, stops the server, and then the process ends by the signal, as a
// supervisor expects ("killed by SIGTERM", status 143 in a shell).
#pragma once

#include <csignal>
#include <vector>

namespace vorn::python {

class StopSignals {
public:
    // Takes the signals only when `on_main_thread`; otherwise does nothing.
    explicit StopSignals(bool on_main_thread);
    // release()
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The first stop signal caught since the signals were taken, or 0.
    int caught() const;

    // Puts back the dispositions it replaced (unless something else has
    // replaced them since); then, when a stop signal came while they were
    // in place, ends the process by it. Later calls do nothing.
    void release();

    // Whether the calling thread is the interpreter's main thread (the one
    // Python runs signal handlers on). Needs the interpreter lock.
    static bool on_main_thread();

private:
    struct Taken {
        int signal_number;
        struct sigaction before;
    };
    std::vector<Taken> taken_;
};

// The signal's default action, now: the process ends as if nothing had
// handled it.
[[noreturn]] void end_by_signal(int signal_number);

}  // namespace vorn::python
