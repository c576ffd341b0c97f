// How long a test waits for the event it checks (a reply, a log line, a
// file, a process's end) before it calls the wait a hang. It only catches a
// hang and is no timing: a wait ends as soon as its event comes, so a
// passing test takes no longer for it, and it is long enough that a machine
// with every core kept busy by something else never reaches it.
#pragma once

#include <chrono>

namespace vorn::test_support {

inline constexpr std::chrono::milliseconds kHangDeadline = std::chrono::minutes(10);

}  // namespace vorn::test_support
