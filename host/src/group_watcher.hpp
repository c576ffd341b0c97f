// The watcher of a child's process group: a small process that ends the
// whole group when the thread that started it ends, however it ends. A
// SIGKILL of the worker (by its pid or with its process group) gives its
// code no chance to end what it started; the kernel's parent-death signal
// reaches the watcher all the same.
#pragma once

#include <sys/types.h>

namespace vorn::host {

// Forks the watcher, the leader of a new process group whose id is its pid,
// for the calling thread to start its command in. Started first, it is in
// place before anything of the group runs: a caller killed at any moment
// after leaves nothing of the group unwatched. It holds no descriptor, asks
// for a signal at the end of the calling thread and then kills its group
// (SIGKILL), itself included. The calling thread must outlive the group's
// command: it waits for it. The watcher is a child of ours, for the caller
// to reap once the group has been killed. -1 (errno set) when it cannot be
// started.
pid_t start_group_watcher();

}  // namespace vorn::host
