#include "lifeline.hpp"

#include <unistd.h>

#include <string>
#include <string_view>

namespace vorn::host {
namespace {

// The kernel's parent-death signal is the one tie that holds when
// the worker is killed outright (SIGKILL, a crash) and when the child is
// stuck in a filter that never returns, even one that holds the
// interpreter's lock in native code; a pipe watched by a thread of the child
// would need that lock to act. posix_spawn has no hook between fork and
// exec, so the child asks for the signal itself, then checks that the worker
// (pid {}) is still its parent: a worker that died before the request leaves
// the child re-parented, and it ends at once. A plan child the worker starts
// itself then swaps that SIGKILL for its own tie (tie_plan_child, given the
// worker's pid), which ends what its filters started before it ends.
constexpr std::string_view kLifelinePrelude =
    "import ctypes as _vorn_ctypes, os as _vorn_os\n"
    "try:\n"
    "    _vorn_ctypes.CDLL(None, use_errno=True).prctl(1, 9)\n"
    "except Exception:\n"
    "    pass\n"
    "if _vorn_os.getppid() != {}:\n"
    "    _vorn_os._exit(1)\n"
    "del _vorn_ctypes, _vorn_os\n"
    "_VORN_PARENT = {}\n";

}  // namespace

std::string lifeline_prelude() {
    std::string text(kLifelinePrelude);
    const std::string pid = std::to_string(::getpid());
    for (std::size_t at = text.find("{}"); at != std::string::npos; at = text.find("{}", at + pid.size()))
        text.replace(at, 2, pid);
    return text;
}

}  // namespace vorn::host
