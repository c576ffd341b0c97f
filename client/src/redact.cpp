#include "vorn/client/redact.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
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

// How many bytes the JSON short escape at `at` takes when it stands for the
// byte `want` ("\n", "\""); 0 when it does not.
std::size_t short_escape_of(std::string_view text, std::size_t at, char want) {
    if (at + 1 >= text.size() || text[at] != '\\') return 0;
    const char e = text[at + 1];
    switch (want) {
        case '"': case '\\': case '/': return e == want ? 2 : 0;
        case '\b': return e == 'b' ? 2 : 0;
        case '\f': return e == 'f' ? 2 : 0;
        case '\n': return e == 'n' ? 2 : 0;
        case '\r': return e == 'r' ? 2 : 0;
        case '\t': return e == 't' ? 2 : 0;
        default: return 0;
    }
}

// The code point of the well-formed UTF-8 character at s[i], and its length;
// 0 when none starts there.
std::size_t utf8_char_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    cp = len == 1 ? c : len == 2 ? (c & 0x1fu) : len == 3 ? (c & 0x0fu) : (c & 0x07u);
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3fu);
    }
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return len;
}

// The UTF-16 code unit that the "\uXXXX" at `at` (hex in either case)
// stands for; -1 when none stands there.
long unicode_escape_at(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    long unit = 0;
    for (std::size_t k = 2; k < 6; ++k) {
        const int v = hex_value(text[at + k]);
        if (v < 0) return -1;
        unit = unit * 16 + v;
    }
    return unit;
}

// How many bytes the \u escape at `at` takes when it spells the character
// `cp`: one escape, or a surrogate pair past the first plane, as JSON
// writers that keep to ASCII write it (Python's json.dumps does by default);
// 0 when it does not.
std::size_t unicode_spelling_of(std::string_view text, std::size_t at, std::uint32_t cp) {
    if (cp < 0x10000) return unicode_escape_at(text, at) == static_cast<long>(cp) ? 6 : 0;
    const std::uint32_t v = cp - 0x10000;
    const bool pair = unicode_escape_at(text, at) == static_cast<long>(0xd800 + (v >> 10)) &&
                      unicode_escape_at(text, at + 6) == static_cast<long>(0xdc00 + (v & 0x3ff));
    return pair ? 12 : 0;
}

// Where a spelling of the token's first i bytes can end, for each i; kept
// between calls so that looking at each place of a text allocates nothing.
using SpellingEnds = std::vector<std::vector<std::size_t>>;

// Where the token ends when it stands at `at`, as given or in any encoding
// that writes a byte as itself or as %XX (either case) and a blank also as
// "+": Python's quote and quote_plus, form encoding and their mixtures; or as
// a JSON text writes it (a reply of a child's that quotes it): a byte as a
// short escape, a character as a \u escape or a surrogate pair. The
// longest such stretch; npos when there is none. Every reading is followed
// at once, so a "%" of the token itself is found either way.
std::size_t token_end(std::string_view text, std::size_t at, std::string_view token, SpellingEnds& ends) {
    if (at >= text.size()) return std::string_view::npos;
    const char first = text[at];
    if (first != token[0] && first != '%' && first != '\\' && !(first == '+' && token[0] == ' ')) {
        return std::string_view::npos;
    }
    // Every list is empty between calls: only the ones a call reached are
    // filled, and it empties them again.
    ends.resize(token.size() + 1);
    std::size_t furthest = 0;
    const auto reach = [&](std::size_t i, std::size_t end) {
        ends[i].push_back(end);
        furthest = std::max(furthest, i);
    };
    reach(0, at);
    for (std::size_t i = 0; i < token.size() && i <= furthest; ++i) {
        std::vector<std::size_t>& here = ends[i];
        if (here.empty()) continue;
        std::sort(here.begin(), here.end());
        here.erase(std::unique(here.begin(), here.end()), here.end());
        const char want = token[i];
        std::uint32_t cp = 0;
        const std::size_t char_bytes = utf8_char_at(token, i, cp);
        for (const std::size_t p : here) {
            if (p >= text.size()) continue;
            if (text[p] == want) reach(i + 1, p + 1);
            if (percent_byte(text, p) == static_cast<unsigned char>(want)) reach(i + 1, p + 3);
            if (want == ' ' && text[p] == '+') reach(i + 1, p + 1);
            if (const std::size_t n = short_escape_of(text, p, want)) reach(i + 1, p + n);
            if (char_bytes == 0) continue;
            if (const std::size_t n = unicode_spelling_of(text, p, cp)) reach(i + char_bytes, p + n);
        }
    }
    const std::vector<std::size_t>& whole = ends[token.size()];
    const std::size_t end = whole.empty() ? std::string_view::npos : *std::max_element(whole.begin(), whole.end());
    for (std::size_t i = 0; i <= furthest; ++i) ends[i].clear();
    return end;
}

void mask_token(std::string& text, std::string_view token) {
    if (token.empty()) return;
    const bool whole_words_only = token.size() < kShortToken;
    std::string out;
    out.reserve(text.size());
    SpellingEnds ends;
    std::size_t done = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = token_end(text, at, token, ends);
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
