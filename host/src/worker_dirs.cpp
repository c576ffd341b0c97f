/*
 * Builds the path of a worker's environment directory without creating it: id "w1" gives
 * "vorn-envs-w1" under the temporary directory, or under /tmp when that lookup fails.
 */
#include "vorn/host/worker_dirs.hpp"

#include <string>
#include <system_error>

namespace vorn::host {

Result<std::filesystem::path> plan_envs_dir(std::string_view worker_id) {
    // A slash would split the id into further path components.
    if (worker_id.find('/') != std::string_view::npos || worker_id.find('\0') != std::string_view::npos) {
        return std::unexpected(VornError::other("invalid worker id: it must not contain '/' or a NUL byte"));
    }
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return tmp / ("vorn-envs-" + std::string(worker_id));
}

}  // namespace vorn::host
