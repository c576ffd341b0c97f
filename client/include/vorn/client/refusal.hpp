// A worker answers a request it cannot read with a JSON object holding an
// "error" text, and then waits for the next request. A client waiting for an
// answer ends its wait on such a text with "remote: {error}" instead of
// waiting for ever.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::client {

inline constexpr std::string_view kRemotePrefix = "remote: ";

// The "error" member of a text frame that is a JSON object holding one (a
// text as it stands, anything else as its compact JSON), or none.
std::optional<std::string> refusal_text(std::string_view frame_text);

// Texts that copy what a worker sent (its error, its refusal, a reply shown
// in an error) keep its first kReplyExcerptBytes, cut at a character
// boundary and followed by " ... ({n} bytes in all)", so an error stays
// small and readable whatever the worker sent.
inline constexpr std::size_t kReplyExcerptBytes = 4096;
std::string reply_excerpt(std::string_view text);

}  // namespace vorn::client
