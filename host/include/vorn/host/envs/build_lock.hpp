// BuildLock: what tells an environment being built from one left halfway.
// A builder holds an exclusive lock (flock) on its build directory itself
// from the moment it makes it until the environment is in place or the
// directory removed; the kernel lets go of the lock when the builder's
// process ends, however it ends (SIGKILL included). So a build directory
// whose lock nobody holds is abandoned: no running process builds in it.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "vorn/core/error.hpp"
#include "vorn/core/unique_fd.hpp"

namespace vorn::host {

// Build directories lie beside the environments, their names starting so
// ("." then "build-", the environment's name and a unique part); no
// environment's name does.
inline constexpr std::string_view kBuildDirPrefix = ".build-";

class BuildLock {
public:
    BuildLock() = default;
    // Makes the directory `dir` (mode 0700; nothing may stand there yet) and
    // locks it. Errors (VornError::Io): making it failed, or another process
    // took or removed it meanwhile; a new name then does.
    static Result<BuildLock> make_dir(const std::filesystem::path& dir);

    bool held() const { return fd_.valid(); }

private:
    explicit BuildLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Removes what builders that ended halfway left in `base_dir`: every
// directory directly in it named as a build whose lock nobody holds, each
// locked while it goes. Whatever else is there stays (environments, a
// build another process holds, a link or a file named as a build), links
// inside a removed build are removed, never followed, and nothing outside
// `base_dir` is touched. Returns the names removed; a base directory that
// cannot be opened (or is a link) removes nothing.
std::vector<std::string> remove_abandoned_builds(const std::filesystem::path& base_dir);

// For tests: run by the sweep between its look at an entry whose owner cannot
// read it and the change of that entry's mode (a process that swaps a link
// in for the entry acts there), with the directory that holds it and its
// name. Empty: none. Not for use while a sweep runs.
void set_sweep_mode_change_hook(std::function<void(int parent_fd, const char* name)> hook);

}  // namespace vorn::host
