// The sizes both ends of a WebSocket connection hold each other to. A reader
// takes messages up to kMessageLimitBytes in frames up to kFrameLimitBytes; a
// writer splits its messages into frames of at most kSendFrameBytes, and a
// sender whose message would pass the message limit says so in words instead.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// Error texts that quote a peer's reply keep at most this much of it.
inline constexpr std::size_t kQuotedReplyBytes = 4096;

// `text` cut to kQuotedReplyBytes, with a note of how much was left out.
inline std::string quoted_reply(std::string_view text) {
    if (text.size() <= kQuotedReplyBytes) return std::string(text);
    return std::string(text.substr(0, kQuotedReplyBytes)) + "... (" + std::to_string(text.size() - kQuotedReplyBytes) +
           " more bytes)";
}

}  // namespace vorn
