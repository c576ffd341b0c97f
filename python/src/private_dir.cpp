/*
 * Makes the store directory through the host helper, asking for private parents, and turns a
 * failure into a data store error that gives the path and the helper's reason.
 */
#include "vorn/python/private_dir.hpp"

#include "vorn/host/private_dir.hpp"
#include "vorn/store/file_io.hpp"

namespace vorn::python {

Status prepare_store_dir(const std::filesystem::path& dir, bool tighten_existing) {
    auto made = host::make_private_dir(
        dir, host::PrivateDirOptions{.private_parents = true, .tighten_existing = tighten_existing,
                                     .creation_may_fail = true});
    if (made) return {};
    return std::unexpected(
        VornError::data_store("store directory '" + store::path_text_lossy(dir) + "' " + made.error().why));
}

}  // namespace vorn::python
