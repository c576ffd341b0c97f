// The attribute objects of one posix_spawn, initialised together and
// destroyed with the scope, whichever step of the spawn fails.
#pragma once

#include <spawn.h>

#include <system_error>

#include "vorn/core/error.hpp"

namespace vorn::host {

struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool actions_ready = false;
    bool attr_ready = false;

    SpawnSetup() = default;
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attr_ready) posix_spawnattr_destroy(&attr);
    }

    // Both objects, ready to be filled; the error is the failed call's.
    Status init() {
        if (int rc = posix_spawn_file_actions_init(&actions); rc != 0)
            return std::unexpected(VornError::io(std::error_code(rc, std::generic_category())));
        actions_ready = true;
        if (int rc = posix_spawnattr_init(&attr); rc != 0)
            return std::unexpected(VornError::io(std::error_code(rc, std::generic_category())));
        attr_ready = true;
        return {};
    }
};

}  // namespace vorn::host
