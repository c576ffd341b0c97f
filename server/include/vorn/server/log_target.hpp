// The log targets of the worker: its own events (plans, streams,
// directories) and its server's (connections, routes and sessions).
#pragma once

#include <string_view>

namespace vorn::server {

inline constexpr std::string_view kWorkerLogTarget = "vornify_worker::worker";
inline constexpr std::string_view kServerLogTarget = "vornify_worker::server";

}  // namespace vorn::server
