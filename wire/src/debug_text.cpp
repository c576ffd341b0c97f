#include "vorn/wire/debug_text.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "vorn/wire/log.hpp"

namespace vorn::wire {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void write_code_escape(std::string& out, std::uint32_t cp) {
    out.append("\\u{");
    char buf[8];
    int n = 0;
    do {
        buf[n++] = kHex[cp & 0xf];
        cp >>= 4;
    } while (cp != 0);
    while (n > 0) out.push_back(buf[--n]);
    out.push_back('}');
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when malformed.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return len;
}

struct CodeRange {
    std::uint32_t first;
    std::uint32_t last;
};

// What a debug text escapes: characters that extend a grapheme (shown raw,
// they would combine with the quote or the character before them) and the
// non-printing ones (controls, format characters, surrogates, private use,
// unassigned code points, line and paragraph separators, spaces other than
// U+0020).
constexpr CodeRange kEscaped[] = {
#include "debug_escape_table.inc"
};

bool is_printing(std::uint32_t cp) {
    if (cp >= 0x20 && cp < 0x7f) return true;
    // The last range starting at or below cp is the only one that can hold it.
    const CodeRange* after = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), cp,
                                              [](std::uint32_t c, const CodeRange& r) { return c < r.first; });
    return after == std::begin(kEscaped) || cp > (after - 1)->last;
}

// Writes the character at s[i] as `how` escapes it; returns the bytes of
// `s` it took. Escape::Debug escapes quotes and line breaks and shows a
// byte that is not UTF-8 as the replacement character; Escape::Log keeps
// quotes and line breaks (its sink writes an event's lines as one) and shows
// the byte itself; Escape::None writes the character, or the byte, as it is.
std::size_t write_char(std::string& out, std::string_view s, std::size_t i, Escape how) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(s, i, cp);
    const bool debug = how == Escape::Debug;
    if (len == 0) {
        if (how == Escape::None) {
            out.push_back(s[i]);
        } else if (debug) {
            out.append("\\u{fffd}");  // not UTF-8: shown as the replacement character
        } else {
            const auto b = static_cast<unsigned char>(s[i]);
            out.append("\\x");
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xf]);
        }
        return 1;
    }
    if (how == Escape::None) {
        out.append(s.data() + i, len);
        return len;
    }
    switch (cp) {
        case '"': out.append(debug ? "\\\"" : "\""); break;
        case '\\': out.append("\\\\"); break;
        case '\t': out.append("\\t"); break;
        case '\r': out.append("\\r"); break;
        case '\n': out.append(debug ? "\\n" : "\n"); break;
        case 0: out.append("\\0"); break;
        default:
            if (is_printing(cp)) {
                out.append(s.data() + i, len);
            } else {
                write_code_escape(out, cp);
            }
    }
    return len;
}

void write_escaped(std::string& out, std::string_view s, Escape how) {
    for (std::size_t i = 0; i < s.size();) i += write_char(out, s, i, how);
}

}  // namespace

void write_debug_string(std::string& out, std::string_view s) {
    out.push_back('"');
    write_escaped(out, s, Escape::Debug);
    out.push_back('"');
}

std::string debug_string(std::string_view s) {
    std::string out;
    write_debug_string(out, s);
    return out;
}

std::string excerpt(std::string_view text, Escape how, std::size_t max_bytes) {
    const MaskedHead head = log_masked_head(text, max_bytes);
    const std::string_view shown = head.text;
    bool cut = !head.whole;
    std::string out;
    if (how == Escape::Debug) out.push_back('"');
    const std::size_t start = out.size();
    // A character at a time, so that no escape and no UTF-8 sequence is
    // ever split, and the excerpt's bound holds for what is written.
    for (std::size_t i = 0; i < shown.size();) {
        const std::size_t before = out.size();
        const std::size_t took = write_char(out, shown, i, how);
        if (out.size() - start > max_bytes) {
            out.resize(before);
            cut = true;
            break;
        }
        i += took;
    }
    if (how == Escape::Debug) out.push_back('"');
    if (cut) out.append(" ... (").append(std::to_string(text.size())).append(" bytes in all)");
    return out;
}

std::string log_text(std::string_view s) { return excerpt(s, Escape::Log, kTextExcerptBytes); }

}  // namespace vorn::wire
