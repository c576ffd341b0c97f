// Directories private to this machine's user (mode 0700): the worker's fixed
// directories (job work root, environment roots) and a graph's local store
// and S3 cache. Refused when what stands at the path is a symbolic link, not
// a directory, or belongs to another user, since anyone can create a name in
// a shared temporary directory first. The one home of that check.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "vorn/core/error.hpp"
#include "vorn/core/unique_fd.hpp"

namespace vorn::host {

struct PrivateDirOptions {
    // Missing parents made with mode 0700 too (else with the usual mode).
    bool private_parents = false;
    // An existing directory of ours narrowed to exactly 0700.
    bool tighten_existing = true;
    // A directory that cannot be made is no problem here (the caller's own
    // writes report it later); finding it unsafe still is.
    bool creation_may_fail = false;
};

// Why a directory is not private. `refused`: what stands there is unsafe, and
// `why` reads after its path ("is a symbolic link"); otherwise the system
// failed, and `why` is its text (after "cannot be opened: " and the like
// where the step needs naming).
struct PrivateDirProblem {
    std::string why;
    bool refused = false;
};

// Creates `dir` with mode 0700, or checks the one already there; judged on
// the opened directory itself, so a swap after the first look changes
// nothing.
std::expected<void, PrivateDirProblem> make_private_dir(const std::filesystem::path& dir,
                                                       const PrivateDirOptions& options = {});

// make_private_dir with the default options. Errors (VornError::Other): a
// refusal as "{dir} {why}", a failure of the system as its text.
Status ensure_private_dir(const std::filesystem::path& dir);

// ensure_private_dir, and the directory it judged, opened: whoever works
// relative to it (openat and the like) works in that very directory, even
// when a link or another directory takes its name right after.
Result<UniqueFd> open_private_dir(const std::filesystem::path& dir);

}  // namespace vorn::host
