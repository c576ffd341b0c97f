// UTF-8 checks and encoding shared by the readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::wire {

bool is_valid_utf8(std::string_view s);
void append_utf8(std::string& out, std::uint32_t code_point);
// Bytes as text: each maximal ill-formed subsequence (the longest prefix of a
// sequence that could still have become well formed, or else one byte) is
// replaced by one U+FFFD; well-formed text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// `text` when it is at most `max_bytes` long; else its first `max_bytes` cut
// back to a character boundary and followed by " ... ({n} bytes in all)", so
// that a long text quoted in an error or a log line stays readable and says
// how long it was.
std::string utf8_excerpt(std::string_view text, std::size_t max_bytes);

}  // namespace vorn::wire
