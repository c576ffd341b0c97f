#include "vorn/client/redact.hpp"

#include <algorithm>
#include <array>
#include <vector>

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

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte that "%XY" at `at` stands for, or -1.
int percent_byte(std::string_view text, std::size_t at) {
    if (at + 2 >= text.size() || text[at] != '%') return -1;
    const int hi = hex_value(text[at + 1]);
    const int lo = hex_value(text[at + 2]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// How many bytes the JSON escape at `at` takes when it stands for the byte
// `want` ("\\n", "\\\"", "\\u000a" in either case); 0 when it does not.
std::size_t json_escape_of(std::string_view text, std::size_t at, char want) {
    if (at + 1 >= text.size() || text[at] != '\\') return 0;
    const char e = text[at + 1];
    switch (want) {
        case '"': case '\\': case '/':
            if (e == want) return 2;
            break;
        case '\b': if (e == 'b') return 2; break;
        case '\f': if (e == 'f') return 2; break;
        case '\n': if (e == 'n') return 2; break;
        case '\r': if (e == 'r') return 2; break;
        case '\t': if (e == 't') return 2; break;
        default: break;
    }
    if (e != 'u' || at + 5 >= text.size() || static_cast<unsigned char>(want) >= 0x80) return 0;
    if (text[at + 2] != '0' || text[at + 3] != '0') return 0;
    const int hi = hex_value(text[at + 4]);
    const int lo = hex_value(text[at + 5]);
    return hi >= 0 && lo >= 0 && hi * 16 + lo == static_cast<unsigned char>(want) ? 6 : 0;
}

// Where the token ends when it stands at `at`, as given or in any encoding
// that writes a byte as itself or as %XX (either case) and a blank also as
// "+": Python's quote and quote_plus, form encoding and their mixtures; or as
// a JSON text escapes it (a reply of a child's that quotes it). The
// longest such stretch; npos when there is none. Every reading is followed
// at once, so a "%" of the token itself is found either way.
std::size_t token_end(std::string_view text, std::size_t at, std::string_view token) {
    std::vector<std::size_t> ends{at};
    std::vector<std::size_t> next;
    for (const char want : token) {
        next.clear();
        for (const std::size_t p : ends) {
            if (p >= text.size()) continue;
            if (text[p] == want) next.push_back(p + 1);
            if (percent_byte(text, p) == static_cast<unsigned char>(want)) next.push_back(p + 3);
            if (want == ' ' && text[p] == '+') next.push_back(p + 1);
            if (const std::size_t n = json_escape_of(text, p, want)) next.push_back(p + n);
        }
        if (next.empty()) return std::string_view::npos;
        std::sort(next.begin(), next.end());
        next.erase(std::unique(next.begin(), next.end()), next.end());
        ends.swap(next);
    }
    return ends.back();
}

void mask_token(std::string& text, std::string_view token) {
    if (token.empty()) return;
    const bool whole_words_only = token.size() < kShortToken;
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = token_end(text, at, token);
        const bool masked = end != std::string_view::npos &&
                            (!whole_words_only || ((at == 0 || !word_char(text[at - 1])) &&
                                                   (end == text.size() || !word_char(text[end]))));
        if (!masked) {
            ++at;
            continue;
        }
        out.append(text, done, at - done);
        out.append(kRedacted);
        done = at = end;
    }
    out.append(text, done);
    text = std::move(out);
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
    mask_token(out, *token);
    return out;
}

std::size_t redact_reach(const std::optional<std::string>& token) {
    return token ? kLongestByteSpelling * token->size() : 0;
}

std::optional<std::string> token_in_url(std::string_view url) {
    auto value = next_token_value(url, 0);
    if (!value) return std::nullopt;
    return form_decode(url.substr(value->first, value->second - value->first));
}

std::string redact_url(std::string_view url) { return redact_urls(url); }

}  // namespace vorn::client
