// The worker's fixed directories (job work root, environment roots): made
// private to the worker's user (mode 0700), and refused when what stands at
// the path is a symbolic link, not a directory, or belongs to another user,
// since anyone can create a name in a shared temporary directory first.
#pragma once

#include <filesystem>

#include "vorn/core/error.hpp"

namespace vorn::host {

// Creates `dir` with mode 0700 (missing parents with the usual mode), or
// checks the one already there and tightens it to 0700. Errors
// (VornError::Other) name the directory and the reason.
Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace vorn::host
