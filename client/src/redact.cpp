#include "vorn/client/redact.hpp"

#include <array>

#include "vorn/core/url_query.hpp"

namespace vorn::client {

namespace {

constexpr std::array<std::string_view, 2> kTokenKeys = {"?token=", "&token="};

// Where a query value ends in a text that holds a URL among other words.
bool ends_value(char c) {
    return c == '&' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' ||
           c == '<' || c == '>';
}

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The first "token" query value at or after `from`: [start, end) of its value.
std::optional<std::pair<std::size_t, std::size_t>> next_token_value(std::string_view text, std::size_t from) {
    std::size_t best = std::string_view::npos;
    std::size_t key_size = 0;
    for (std::string_view key : kTokenKeys) {
        const std::size_t at = text.find(key, from);
        if (at < best) {
            best = at;
            key_size = key.size();
        }
    }
    if (best == std::string_view::npos) return std::nullopt;
    const std::size_t start = best + key_size;
    std::size_t end = start;
    while (end < text.size() && !ends_value(text[end])) ++end;
    return std::pair{start, end};
}

void mask_whole_words(std::string& text, std::string_view word) {
    if (word.empty()) return;
    std::size_t at = 0;
    while ((at = text.find(word, at)) != std::string::npos) {
        const std::size_t end = at + word.size();
        const bool whole = (at == 0 || !word_char(text[at - 1])) && (end == text.size() || !word_char(text[end]));
        if (whole) {
            text.replace(at, word.size(), kRedacted);
            at += kRedacted.size();
        } else {
            ++at;
        }
    }
}

}  // namespace

std::string redact_urls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    while (auto value = next_token_value(text, done)) {
        out.append(text.substr(done, value->first - done));
        if (value->second > value->first) out.append(kRedacted);
        done = value->second;
    }
    out.append(text.substr(done));
    return out;
}

std::string redact(std::string_view text, const std::optional<std::string>& token) {
    std::string out = redact_urls(text);
    if (!token || token->empty()) return out;
    mask_whole_words(out, *token);
    const std::string encoded = form_encode(*token);
    if (encoded != *token) mask_whole_words(out, encoded);
    return out;
}

std::optional<std::string> token_in_url(std::string_view url) {
    auto value = next_token_value(url, 0);
    if (!value) return std::nullopt;
    return form_decode(url.substr(value->first, value->second - value->first));
}

std::string redact_url(std::string_view url) { return redact_urls(url); }

}  // namespace vorn::client
