#include "group_watcher.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace vorn::host {

namespace {

// The watcher's whole life, in a child forked from a process with other
// threads: nothing but calls that are safe there (no allocation, no lock).
[[noreturn]] void watch(pid_t group, pid_t parent) {
    // Out of the worker's group, so that a SIGKILL of that group leaves it
    // to act, and into the one it watches, which it ends with itself.
    (void)::setpgid(0, group);
    // A copy of every descriptor came with the fork: a connection the worker
    // closes must not stay open here, nor a build directory's lock be held.
    if (::close_range(0, ~0U, 0) != 0) {
        // A kernel without close_range (before 5.9).
        rlimit open_files{};
        const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &open_files) == 0 ? open_files.rlim_cur : 1024;
        for (rlim_t fd = 0; fd < last && fd < (rlim_t{1} << 20); ++fd) (void)::close(static_cast<int>(fd));
    }
    // Every signal stays blocked (as forked); the parent-death signal is
    // taken below when it comes.
    (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that ended before the request leaves the watcher re-parented:
    // the signal will never come.
    if (::getppid() == parent) {
        sigset_t wake;
        sigemptyset(&wake);
        sigaddset(&wake, SIGTERM);
        while (::sigwaitinfo(&wake, nullptr) < 0) {
        }
    }
    (void)::kill(-group, SIGKILL);
    ::_exit(0);
}

}  // namespace

pid_t start_group_watcher(pid_t group) {
    const pid_t parent = ::getpid();
    // Forked with every signal blocked, so that no handler of the worker's
    // ever runs in the watcher; the calling thread's mask is put back after.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    // _Fork runs no fork handler of the libraries loaded here.
    const pid_t pid = ::_Fork();
    if (pid == 0) watch(group, parent);
    const int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // Also from here, so that the watcher is in the group before the caller
    // goes on, whichever of the two runs first.
    if (pid > 0) (void)::setpgid(pid, group);
    errno = err;
    return pid;
}

}  // namespace vorn::host
