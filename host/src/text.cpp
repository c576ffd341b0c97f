/*
 * Trims, splits and lowers UTF-8 text byte by byte, without a locale. Trimming decodes whole code
 * points from both ends and stops at the first that is not white space. The views that trim and
 * lines return point into the caller's text, which must outlive them.
 */
#include "text.hpp"

#include <cstdint>

namespace vorn::host::text {

namespace {

bool is_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The code point starting at `i` and its length in bytes; an ill-formed byte
// reads as itself with length 1 (it is never white space, so trimming stops).
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: E2 80 83 has length 3, and its payload bits 2, 0
    // and 3 join to U+2003. A stray continuation byte gets 0.
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return {0xFFFFFFFF, 1};
    std::uint32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {0xFFFFFFFF, 1};
        c = (c << 6) | (b & 0x3F);
    }
    return {c, len};
}

// Start of the code point that ends at `end` (exclusive), or end - 1.
std::size_t start_before(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    // Three steps back suffice, since a sequence has at most four bytes.
    for (std::size_t back = 0; back < 3 && i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++back) --i;
    return i;
}

}  // namespace

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto [c, len] = decode_at(s, begin);
        if (!is_white_space(c)) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        const std::size_t start = start_before(s, end);
        auto [c, len] = decode_at(s, start);
        // The decoded length must reach end exactly: in 20 80 the space decodes at 0 with length
        // 1, not 2, so the stray byte stays.
        if (start + len != end || !is_white_space(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::vector<std::string_view> lines(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        const std::size_t nl = s.find('\n');
        std::string_view line = s.substr(0, nl);
        // Only a "\r" before a found "\n" goes; an unended last line "a\r" keeps it.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

}  // namespace vorn::host::text
