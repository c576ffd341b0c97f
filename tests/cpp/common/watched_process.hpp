// A process watched through a pidfd, opened while it runs: its end is seen
// even once its pid has gone to another process (pids wrap around soon on a
// busy machine), and whoever reaps it.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>

#include "vorn/core/unique_fd.hpp"

namespace vorn::test_support {

class Watched {
public:
    explicit Watched(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u))) {}
    // False when the process was gone before it could be watched.
    bool watching() const { return fd_.valid(); }
    bool ended() const { return ended_within(std::chrono::milliseconds(0)); }
    bool ended_within(std::chrono::milliseconds limit) const {
        if (!fd_.valid()) return true;
        pollfd p{fd_.get(), POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
    }

private:
    UniqueFd fd_;
};

}  // namespace vorn::test_support
