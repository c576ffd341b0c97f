#include "group_watcher.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace vorn::host {

namespace {

// The watcher's whole life, in a child forked from a process with other
// threads: raw system calls only, no allocation, no lock. Not even libc's
// wrappers: a library may interpose them (a sanitizer's runtime does), and
// an interposer may wait on a lock that another thread held at the fork,
// which nothing will ever release here.
[[noreturn]] void watch(pid_t parent) {
    // Out of the worker's group, so that a SIGKILL of that group leaves it
    // to act, and the leader of the one it watches, which it ends with itself.
    (void)::syscall(SYS_setpgid, 0, 0);
    // A copy of every descriptor came with the fork: a connection the worker
    // closes must not stay open here, nor a build directory's lock be held.
    if (::syscall(SYS_close_range, 0U, ~0U, 0U) != 0) {
        // A kernel without close_range (before 5.9).
        for (long fd = 0; fd < (1L << 16); ++fd) (void)::syscall(SYS_close, fd);
    }
    // Every signal stays blocked (as forked); the parent-death signal is
    // taken below when it comes.
    (void)::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM, 0L, 0L, 0L);
    // A parent that ended before the request leaves the watcher re-parented:
    // the signal will never come.
    if (::syscall(SYS_getppid) == parent) {
        sigset_t wake;
        sigemptyset(&wake);
        sigaddset(&wake, SIGTERM);
        // The kernel's signal set is _NSIG bits.
        while (::syscall(SYS_rt_sigtimedwait, &wake, nullptr, nullptr, _NSIG / 8) < 0) {
        }
    }
    // Its own group: pid 0.
    (void)::syscall(SYS_kill, 0, SIGKILL);
    (void)::syscall(SYS_exit_group, 0);
    __builtin_unreachable();
}

}  // namespace

pid_t start_group_watcher() {
    const pid_t parent = ::getpid();
    // Forked with every signal blocked, so that no handler of the worker's
    // ever runs in the watcher; the calling thread's mask is put back after.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    // _Fork runs no fork handler of the libraries loaded here.
    const pid_t pid = ::_Fork();
    if (pid == 0) watch(parent);
    int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // Also from here, so that the group exists before the caller goes on to
    // start its command in it, whichever of the two runs first.
    if (pid > 0 && ::setpgid(pid, pid) != 0) {
        err = errno;
        (void)::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        errno = err;
        return -1;
    }
    errno = err;
    return pid;
}

}  // namespace vorn::host
