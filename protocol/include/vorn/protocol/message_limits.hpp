// The sizes both ends of a WebSocket connection hold each other to. A reader
// takes messages up to kMessageLimitBytes in frames up to kFrameLimitBytes; a
// writer splits its messages into frames of at most kSendFrameBytes, and a
// sender whose message would pass the message limit says so in words instead.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vorn/wire/debug_text.hpp"

namespace vorn {

inline constexpr std::size_t kMessageLimitBytes = 67'108'864;  // 64 MiB
inline constexpr std::size_t kFrameLimitBytes = 16'777'216;    // 16 MiB
inline constexpr std::size_t kSendFrameBytes = 1'048'576;      // 1 MiB

// The text of a failure whose message (`what`, e.g. "plan result") would be
// `bytes` long: "plan result too large to send: 70000000 bytes (the limit is 67108864)".
inline std::string too_large_text(std::string_view what, std::size_t bytes) {
    return std::string(what) + " too large to send: " + std::to_string(bytes) + " bytes (the limit is " +
           std::to_string(kMessageLimitBytes) + ")";
}

// Texts that copy what a peer sent (its error, its refusal, a reply shown
// in an error) keep an excerpt of it (wire::excerpt: masked, then its first
// kReplyExcerptBytes, cut at a character boundary and followed by
// " ... ({n} bytes in all)"), so an error stays small and readable whatever
// the peer sent.
inline constexpr std::size_t kReplyExcerptBytes = wire::kTextExcerptBytes;
inline std::string reply_excerpt(std::string_view text) {
    return wire::excerpt(text, wire::Escape::None, kReplyExcerptBytes);
}

}  // namespace vorn
