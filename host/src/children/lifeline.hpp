// The few lines put before a child's program that tie its life to the
// thread that starts it.
#pragma once

#include <string>

namespace vorn::host {

// Put before the child script for a child that dies with its spawning
// thread: it asks the kernel for SIGKILL when that thread ends, then checks
// that this process is still its parent (a worker that died before the
// request leaves the child re-parented, and it ends at once). The child
// program swaps that SIGKILL for a tie of its own once it runs.
std::string lifeline_prelude();

}  // namespace vorn::host
