/*
 * Encodes text as an HTML form field and appends a token to a URL as such a field.
 */
#include "vorn/python/worker_registry.hpp"

namespace vorn::python {

std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Unsigned, so that a byte above 0x7F gives table indexes from 0 to 15 below, not negative
        // ones.
        const auto b = static_cast<unsigned char>(c);
        const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' ||
                           b == '-' || b == '.' || b == '_';
        if (plain) {
            out.push_back(c);
        } else if (b == ' ') {
            out.push_back('+');
        } else {
            // Two upper-case hex digits per byte: "/" is 0x2F and becomes "%2F".
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        }
    }
    return out;
}

std::string with_token_query(std::string_view url, std::string_view token) {
    std::string out(url);
    // A URL that already has a query gets a further field.
    out.push_back(url.find('?') == std::string_view::npos ? '?' : '&');
    out.append("token=");
    out.append(form_encode(token));
    return out;
}

}  // namespace vorn::python
