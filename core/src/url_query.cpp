/*
 * Builds and parses form-encoded query text. with_query appends pairs to a URL, passing each name
 * and value through form_encode so that separators inside them cannot split a pair; form_decode
 * turns plus signs and percent escapes back into bytes.
 */
#include "vorn/core/url_query.hpp"

namespace vorn {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Unsigned, so that bytes from 0x80 up give a table index of 0 to 15 rather than a
        // negative one.
        const auto b = static_cast<unsigned char>(c);
        const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' ||
                           b == '-' || b == '.' || b == '_';
        if (plain) {
            out.push_back(c);
        } else if (b == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        }
    }
    return out;
}

std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            // %2B gives 2 * 16 + 11 = 43, a plus sign; an incomplete or non-hex escape is kept as
            // written instead.
            out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string with_query(std::string url, std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    // A URL that already has a query is extended: /a?x=1 with y=2 becomes /a?x=1&y=2.
    char sep = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [name, value] : pairs) {
        url += sep;
        url += form_encode(name);
        url += '=';
        url += form_encode(value);
        sep = '&';
    }
    return url;
}

}  // namespace vorn
