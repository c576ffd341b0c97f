// The watcher of a child's process group: a small process that ends the
// whole group when the thread that started it ends, however it ends. A
// SIGKILL of the worker (by its pid or with its process group) gives its
// code no chance to end what it started; the kernel's parent-death signal
// reaches the watcher all the same.
#pragma once

#include <sys/types.h>

namespace vorn::host {

// Forks the watcher of `group`, a process group just started by the calling
// thread (its leader a child of ours that has not been reaped). The watcher
// joins that group, so that ending the group ends it too, and holds no
// descriptor; it asks for a signal at the end of the calling thread and then
// kills the group (SIGKILL). The calling thread must outlive the group's
// leader: it waits for it. The watcher is a child of ours, for the caller to
// reap once the group has been killed. -1 (errno set) when it cannot be
// started.
pid_t start_group_watcher(pid_t group);

}  // namespace vorn::host
