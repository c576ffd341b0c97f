// The signal that ties a group's watcher to its spawner: the kernel's
// parent-death signal, sent when the spawning thread ends. Shared by the
// watcher program and the code that starts it.
//
// Any process of the group may send the watcher any signal (a script's
// `kill 0`), so the signal's number alone can never tell the spawner's end:
// the watcher looks at who sent it. The parent-death signal is sent as from
// the ending spawner (si_code SI_USER, si_pid the spawner's pid), and kill()
// always gives the real sender's pid, while sigqueue cannot claim SI_USER
// for another process. A real-time signal, not SIGTERM: a standard signal
// already pending is merged with the next one of its number, so a group's
// own SIGTERM waiting to be taken would have swallowed the spawner's, and
// the group never ended; real-time signals queue, each with its sender.
#pragma once

#include <signal.h>

namespace vorn::host {

inline int group_watcher_tie_signal() { return SIGRTMIN; }

}  // namespace vorn::host
