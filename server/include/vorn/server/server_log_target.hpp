// The log target of the worker's server: connections, routes and sessions.
#pragma once

#include <string_view>

namespace vorn::server {

inline constexpr std::string_view kServerLogTarget = "vornify_worker::server";

}  // namespace vorn::server
