#include "lifeline.hpp"

#include <unistd.h>

#include <string>
#include <string_view>

namespace vorn::host {
namespace {

// The kernel's parent-death signal ties a child to the thread that started
// it, and holds when the worker is killed outright (SIGKILL, a crash).
// posix_spawn has no hook between fork and exec, so the child asks for the
// signal itself, first thing, then checks that the worker (pid {}) is still
// its parent: a worker that died before the request leaves the child
// re-parented, and it ends at once.
//
// The SIGKILL asked for here holds only while the interpreter starts. The
// child program then swaps it for a SIGTERM that it handles (a plan child the
// worker started itself in tie_plan_child, given the worker's pid; a fork
// server in its own tie), so that what its filters started, or the children
// a fork server forked, end before it does: a SIGKILL would leave them
// running. A handled signal acts only once the interpreter runs its handler:
// a plan child stuck in native code that never returns to Python outlives
// the worker until that code returns. Forked plan children, the usual kind,
// do not depend on their own handler: their fork server, which only waits in
// its loop, ends them from outside when the worker goes.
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
