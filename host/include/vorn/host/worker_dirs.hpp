// The worker's fixed directories by name: the environments and working
// directories of Python jobs, and the per-worker directory of plan
// environments in the system's temporary directory. Whoever creates them
// uses ensure_private_dir.
#pragma once

#include <filesystem>
#include <string_view>

#include "vorn/core/error.hpp"

namespace vorn::host {

inline constexpr std::string_view kJobEnvsDir = "/tmp/vorn-envs";
inline constexpr std::string_view kJobWorkRoot = "/tmp/vorn-work";

// The system temporary directory (TMPDIR, else /tmp) joined with
// "vorn-envs-{worker_id}"; a worker id holding "/" or a NUL byte would name
// another place and is refused.
Result<std::filesystem::path> plan_envs_dir(std::string_view worker_id);

}  // namespace vorn::host
