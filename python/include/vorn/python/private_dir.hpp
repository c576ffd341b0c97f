// Directories that hold stored values on this machine: made with mode 0700
// (every missing component), and refused when the directory is a symbolic
// link, not a directory, or owned by another user, so that nobody else can
// plant, read or redirect what the store writes there.
#pragma once

#include <filesystem>
#include <string>

#include "vorn/core/error.hpp"

namespace vorn::python {

struct PrivateDirOptions {
    // Narrow an existing directory of ours to 0700 as well (for the fixed
    // names in the shared temporary directory).
    bool tighten_existing = false;
};

// Failing to create the directory is not an error here (the store's own
// writes report it later); finding it unsafe is.
Status prepare_private_dir(const std::filesystem::path& dir, PrivateDirOptions options = {});

}  // namespace vorn::python
