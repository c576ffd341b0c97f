// Telling workers to end: one Shutdown message in one text frame over a new
// connection, which is then dropped at once (no close frame, no wait for the
// worker's acknowledgement). No time-out of its own.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/client/worker_entry.hpp"
#include "vorn/client/ws_client.hpp"
#include "vorn/core/error.hpp"

namespace vorn::client {

// Errors: "WS connect: {}", "WS send: {}".
Status send_shutdown(std::string_view address, const std::optional<std::string>& token, std::string_view reason,
                     const WsOptions& options = {});

// The token of the first worker registered under `address` (byte for byte,
// but for the slashes that end it: see worker_base); none when that entry
// has none or when no entry matches.
std::optional<std::string> token_for(const std::vector<WorkerEntry>& workers, std::string_view address);

// Shuts every worker down in registration order; each failure writes
// "Warning: failed to shutdown {address}: RuntimeError: {error}\n" to `err`
// and the next worker is tried.
void shutdown_all(const std::vector<WorkerEntry>& workers, std::string_view reason, std::ostream& err,
                  const WsOptions& options = {});

}  // namespace vorn::client
