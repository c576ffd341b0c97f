/*
 * Turns a worker's refusal, whether a close reason or an error frame, into text for an error
 * message.
 */
#include "vorn/client/refusal.hpp"

#include "vorn/client/redact.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/json_writer.hpp"

namespace vorn::client {

// Masks before taking the excerpt: if the token were cut first, redact could no longer match what
// is left of it.
std::string worker_text(std::string_view text, const std::optional<std::string>& token) {
    return reply_excerpt(redact(text, token));
}

std::string closed_text_with_reason(std::string_view fixed, std::string_view reason,
                                    const std::optional<std::string>& token) {
    if (reason.empty()) return std::string(fixed);
    return std::string(fixed) + ": " + worker_text(reason, token);
}

VornError closed_by_worker_or(VornError failure, const WsClient& ws, std::string_view fixed,
                              const std::optional<std::string>& token) {
    const std::string reason = ws.peer_close_reason();
    // An interrupted call keeps its own failure even when the peer gave a reason.
    if (reason.empty() || ws.interrupted()) return failure;
    return VornError::other(closed_text_with_reason(fixed, reason, token));
}

std::optional<std::string> refusal_text(std::string_view frame_text) {
    auto doc = wire::parse_json(frame_text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const wire::Json* error = doc->get("error");
    if (!error) return std::nullopt;
    // A string comes back bare, any other JSON value as its text: {"error":"busy"} gives busy,
    // {"error":7} gives 7.
    if (error->is_string()) return error->as_string();
    return wire::to_text(*error);
}

}  // namespace vorn::client
