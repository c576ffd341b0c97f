/*
 * Checks, encodes and repairs UTF-8 with three independent functions that keep no state. The check
 * decodes a sequence to its code point and then tests the value, while the repair builds no code
 * point and instead narrows the range of the second byte by the lead byte. Both accept the same
 * sequences, so text that passes the check comes out of the repair unchanged.
 */
#include "vorn/wire/utf8.hpp"

namespace vorn::wire {

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if ((c >> 5) == 0x6) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c >> 4) == 0xe) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c >> 3) == 0x1e) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is invalid, and stopping here keeps the loop
        // below from reading past s.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        // Indexed by len, this rejects overlong forms: C0 80 has well-formed bits but decodes to
        // 0, below the 0x80 that two bytes must reach.
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += len;
    }
    return true;
}

// The caller must pass a code point up to 0x10FFFF that is no surrogate, as neither is checked
// here. For example, 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = byte(i);
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
        if (c < 0x80) {
            len = 1;
        } else if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            if (c == 0xe0) lo = 0xa0;  // no overlong forms
            if (c == 0xed) hi = 0x9f;  // no surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;  // nothing past U+10FFFF
        }
        // Counts the bytes that form a valid prefix, lead included; it stays 0 for a byte that
        // cannot begin a sequence.
        std::size_t good = len == 0 ? 0 : 1;
        while (good > 0 && good < len && i + good < s.size()) {
            unsigned char d = byte(i + good);
            bool fits = good == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xbf);
            if (!fits) break;
            ++good;
        }
        if (len != 0 && good == len) {
            out.append(s.data() + i, len);
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // One U+FFFD stands for the whole valid prefix, and the byte that broke it is read
            // again as a possible start: E2 82 41 gives U+FFFD, then A. A bad lead byte still
            // advances by 1, or the loop would not end.
            i += good == 0 ? 1 : good;
        }
    }
    return out;
}

}  // namespace vorn::wire
