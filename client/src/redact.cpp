#include "vorn/client/redact.hpp"

#include <array>

namespace vorn::client {

namespace {

void replace_all(std::string& text, std::string_view what) {
    if (what.empty()) return;
    std::size_t at = 0;
    while ((at = text.find(what, at)) != std::string::npos) {
        text.replace(at, what.size(), kRedacted);
        at += kRedacted.size();
    }
}

// Both spellings a URL encoder may give: upper- and lower-case hexadecimal.
std::array<std::string, 2> percent_encoded(std::string_view s) {
    static constexpr char kUpper[] = "0123456789ABCDEF";
    static constexpr char kLower[] = "0123456789abcdef";
    std::array<std::string, 2> out;
    for (unsigned char c : s) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            out[0] += static_cast<char>(c);
            out[1] += static_cast<char>(c);
        } else {
            out[0] += {'%', kUpper[c >> 4], kUpper[c & 15]};
            out[1] += {'%', kLower[c >> 4], kLower[c & 15]};
        }
    }
    return out;
}

}  // namespace

std::string redact(std::string_view text, const std::optional<std::string>& token) {
    std::string out(text);
    if (!token || token->empty()) return out;
    replace_all(out, *token);
    for (const std::string& encoded : percent_encoded(*token)) replace_all(out, encoded);
    return out;
}

namespace {

std::size_t token_value_start(std::string_view url) {
    for (std::string_view key : {"?token=", "&token="}) {
        const std::size_t at = url.find(key);
        if (at != std::string_view::npos) return at + key.size();
    }
    return std::string_view::npos;
}

}  // namespace

std::optional<std::string> token_in_url(std::string_view url) {
    const std::size_t start = token_value_start(url);
    if (start == std::string_view::npos) return std::nullopt;
    return std::string(url.substr(start));
}

std::string redact_url(std::string_view url) {
    const std::size_t start = token_value_start(url);
    if (start == std::string_view::npos || start == url.size()) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(kRedacted);
}

}  // namespace vorn::client
