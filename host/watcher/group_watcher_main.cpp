// vorn-group-watcher SPAWNER_PID: the leader of a build command's process
// group, which it ends (SIGKILL, itself included) when the thread that
// started it ends, however that ends: the worker killed by its pid or with
// its own group gives its code no chance to end what it started, while the
// kernel's parent-death signal reaches the watcher all the same.
//
// A program of its own, started by posix_spawn, so that it holds nothing of
// the worker: a fork would keep a copy of the worker's memory for as long
// as the command runs. Its spawner makes it the leader of a new group, with
// every signal blocked and none handled, and an empty environment; it uses
// nothing but a few system calls.
//
// Its group's own processes may signal it (a build script's `kill 0` ends
// its helpers and ignores the signal itself): it ends the group only on the
// tie's signal sent by its spawner's end (group_watcher_tie.hpp says why
// the sender tells it, and why that signal).
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "group_watcher_tie.hpp"

namespace {

// The spawner's pid: decimal digits only.
pid_t parse_pid(const char* text) {
    long value = 0;
    if (*text == '\0') return -1;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9' || value > 1'000'000'000L) return -1;
        value = value * 10 + (*text - '0');
    }
    return static_cast<pid_t>(value);
}

// Whether a taken tie signal is its spawner's end: sent by the kernel as
// from the spawner. One whose sender was lost (si_pid 0: the user's queue of
// pending signals was full, and the kernel kept the signal without who sent
// it) counts too, so that a flood of signals never keeps the group alive.
bool from_spawner(const siginfo_t& info, pid_t spawner) {
    return info.si_code == SI_USER && (info.si_pid == spawner || info.si_pid == 0);
}

[[noreturn]] void end_group() {
    // Its own group: pid 0.
    (void)::kill(0, SIGKILL);
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    // Already so from the spawn; here again, so that nothing but SIGKILL
    // ends the watcher before it has ended its group.
    sigset_t all;
    sigfillset(&all);
    (void)sigprocmask(SIG_SETMASK, &all, nullptr);
    if (argc != 2) return 2;
    const pid_t spawner = parse_pid(argv[1]);
    if (spawner <= 0) return 2;
    // Its end is its group's: not leading one, it would end a group that is
    // not its own (started by hand from a script, say).
    if (::getpgrp() != ::getpid()) return 2;

    const int tie = vorn::host::group_watcher_tie_signal();
    // An ignored signal is dropped even while blocked.
    (void)::signal(tie, SIG_DFL);
    // Untied, nothing of the group may run on.
    if (::prctl(PR_SET_PDEATHSIG, tie, 0L, 0L, 0L) != 0) end_group();
    // A spawner that ended before the tie was taken left the watcher with
    // another parent: the signal will never come, and the group ends now.
    // The parent is known by its process, not its thread: the spawning
    // thread waits for the command, so only the whole process ends first.
    // Every other signal stays blocked and is never taken: one the group
    // sends waits unseen until the group ends.
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, tie);
    while (::getppid() == spawner) {
        siginfo_t info{};
        if (::sigwaitinfo(&wake, &info) == tie && from_spawner(info, spawner)) break;
    }
    end_group();
}
