// The watcher of a child's process group: a small program of its own
// (host/watcher) that leads the group and ends all of it when the thread
// that started it ends, however it ends. A SIGKILL of the worker (by its pid
// or with its process group) gives its code no chance to end what it
// started; the kernel's parent-death signal reaches the watcher all the same.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "group_watcher_tie.hpp"
#include "vorn/core/error.hpp"

namespace vorn::host {

// The watcher's file name, wherever it is installed.
inline constexpr const char* kGroupWatcherName = "vorn-group-watcher";

// The watcher program: beside the loaded object that holds this code (the
// Python module in its package directory, or a program linked with this
// library), else where this build tree put it. Looked for once. Missing, it
// is an error that says where it was looked for.
Result<std::filesystem::path> group_watcher_program();

// Starts the watcher program (group_watcher_program()) as the leader of a
// new process group whose id is its pid, for the calling thread to start its
// command in. Started first, it is in place before anything of the group
// runs: a caller killed at any moment after leaves nothing of the group
// unwatched. It is spawned, never forked: it holds nothing of this process
// (no memory, no descriptor beyond /dev/null as its standard streams). It
// ties itself to the calling thread and then kills its group (SIGKILL),
// itself included, when that thread ends. The calling thread must outlive
// the group's command: it waits for it. The watcher is a child of ours, for
// the caller to reap once the group has been killed. A signal from a process
// of the group (a script's `kill 0`) ends nothing: only the tie's signal
// sent by the spawner's end does (group_watcher_tie.hpp).
Result<pid_t> start_group_watcher();
// The same with the program given.
Result<pid_t> start_group_watcher(const std::filesystem::path& program);

}  // namespace vorn::host
