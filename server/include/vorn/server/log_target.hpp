// The log target of the worker's own events (plans, streams, directories).
#pragma once

#include <string_view>

namespace vorn::server {

inline constexpr std::string_view kWorkerLogTarget = "vornify_worker::worker";

}  // namespace vorn::server
