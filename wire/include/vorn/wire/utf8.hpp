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

}  // namespace vorn::wire
