// Directories that hold a graph's stored values on this machine (a local
// store, an S3 cache): made private by host::make_private_dir, with every
// missing component 0700, so that nobody else can plant, read or redirect
// what the store writes there.
#pragma once

#include <filesystem>

#include "vorn/core/error.hpp"

namespace vorn::python {

// Failing to create the directory is not an error here (the store's own
// writes report it later); finding it unsafe is (VornError::DataStore "store
// directory '{dir}' {why}"). `tighten_existing` narrows an existing
// directory of ours to 0700 as well (for the fixed names in the shared
// temporary directory).
Status prepare_store_dir(const std::filesystem::path& dir, bool tighten_existing = false);

}  // namespace vorn::python
