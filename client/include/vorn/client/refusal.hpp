// A worker answers a request it cannot read with a JSON object holding an
// "error" text, and then waits for the next request. A client waiting for an
// answer ends its wait on such a text with "remote: {error}" instead of
// waiting for ever.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/client/ws_client.hpp"
#include "vorn/core/error.hpp"
#include "vorn/protocol/message_limits.hpp"

namespace vorn::client {

inline constexpr std::string_view kRemotePrefix = "remote: ";
// A stream's failure starts so, whichever step met it: callers match on it,
// and a plain call's "remote: " says a call failed, not a stream.
inline constexpr std::string_view kStreamErrorPrefix = "stream error: ";

// The "error" member of a text frame that is a JSON object holding one (a
// text as it stands, anything else as its compact JSON), or none.
std::optional<std::string> refusal_text(std::string_view frame_text);

// A worker's text (a failed plan's or stream's error, a refusal) as the
// client's error shows it: the client's own token masked (redact: a filter's
// error may quote it), then cut to its excerpt.
std::string worker_text(std::string_view text, const std::optional<std::string>& token);

// A worker refuses a message it cannot take (one too large for its free
// memory, say) by closing the connection with a reason. The text a call
// ends with then (`fixed`, as "worker closed without result") stays as it
// is and the reason follows it, as a worker's text: "{fixed}: {reason}";
// `fixed` alone when the worker gave no reason.
std::string closed_text_with_reason(std::string_view fixed, std::string_view reason,
                                    const std::optional<std::string>& token);

// The error of a call whose step (a send, the wait for its answer) failed on
// `ws`. A message the worker refuses closes the connection with the reason
// while that message may still be going out, or before a later one, so which
// step meets the close is chance: once the worker gave a reason, every step
// ends the call alike, "{fixed}: {reason}". Otherwise, and when the call was
// interrupted, the step's own `failure` as it is.
VornError closed_by_worker_or(VornError failure, const WsClient& ws, std::string_view fixed,
                              const std::optional<std::string>& token);

}  // namespace vorn::client
