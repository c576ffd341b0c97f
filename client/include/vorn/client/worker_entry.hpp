// The workers a graph may send work to, and the address forms derived from a
// worker's address: the WebSocket URL of its session route and the HTTP base
// of its upload and download routes. Also the choice of a worker by the
// target tag of a graph.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/error.hpp"
#include "vorn/core/graph.hpp"

namespace vorn::client {

// One registered worker: its address exactly as given, its optional access
// token and its tags.
struct WorkerEntry {
    std::string address;
    std::optional<std::string> token;
    std::vector<std::string> tags;
};

inline constexpr std::string_view kDefaultTag = "default";
inline constexpr std::string_view kNoWorkers = "no workers available";

// The address that a worker's paths ("/ws", "/upload", "/download") are
// joined to: `address` without the slashes that end it (never those of its
// "scheme://"). "ws://host:port/" names the same worker as "ws://host:port",
// as in any URL, and was declined with 404 for asking for "//ws".
std::string_view worker_base(std::string_view address);

// worker_base(address) with every "ws://" replaced by "http://", then every
// "wss://" by "https://", anywhere in the text; other addresses stay as they are.
std::string http_base(std::string_view address);

// "{worker_base(address)}/ws?token={token}" with the token form-encoded like
// every query value (vorn::with_query), or "{worker_base(address)}/ws".
std::string ws_url(std::string_view address, const std::optional<std::string>& token);

// The target of the first node that has one, else "default".
std::string target_tag(const Graph& graph);

// "default": the first worker; another tag: the first worker carrying it
// (exact byte comparison), else the first worker. No worker: "no workers
// available". The pointer is into `workers`.
Result<const WorkerEntry*> choose_worker(const std::vector<WorkerEntry>& workers, std::string_view tag);

}  // namespace vorn::client
