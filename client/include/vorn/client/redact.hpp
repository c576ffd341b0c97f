// Keeping access tokens out of texts, without touching anything else. A token
// can stand as the "token" query value of a URL (our requests put it there,
// form-encoded) and anywhere in a message about such a request, as given or
// percent-encoded. A token of kShortToken characters or more is masked
// wherever it stands, letters touching it or not; a shorter one only as a
// whole word, so that its letters inside other words ("t" in "variant") stay.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::client {

inline constexpr std::string_view kRedacted = "***";
// Shorter tokens are masked as whole words only: masked inside words, a
// token such as "ab" would garble every text it touches. Long random tokens
// are what the README recommends.
inline constexpr std::size_t kShortToken = 8;

// The longest spelling of one byte of a token that redact finds: "\u00XX",
// a JSON escape.
inline constexpr std::size_t kLongestByteSpelling = 6;

// `text` with the value of every "token" query parameter masked: after
// "?token=" or "&token=", up to the next "&", "#", blank, quotation mark or
// angle bracket. Any text that may carry a URL goes through it.
std::string redact_urls(std::string_view text);

// A message that may hold `token`: redact_urls, then every occurrence of the
// token masked, as given or encoded (each byte as itself or %XX in either
// case, a blank also as "+": Python's quote and quote_plus, form encoding;
// also as any JSON text spells it, the token inside one such as a child's
// raw reply: a byte as a short escape ("\\", "\t"), a character as a \u
// escape with hex in either case ("\u0001", "\u00e9", "\u00E9") and one
// past the first plane as a surrogate pair ("\ud83d\ude00"), in any mix).
// A token shorter than kShortToken is masked only as a whole word: no letter,
// digit or "_" right before or after it. An absent or empty token masks URLs
// only.
std::string redact(std::string_view text, const std::optional<std::string>& token);

// The most bytes one occurrence of `token` takes in any spelling redact
// finds: how far beyond a cut a text is masked (wire::LogMask::reach).
std::size_t redact_reach(const std::optional<std::string>& token);

// The token a URL carries: the form-decoded "token" query value, if any.
std::optional<std::string> token_in_url(std::string_view url);

// `url` with its token masked: "ws://h:1/ws?token=***".
std::string redact_url(std::string_view url);

}  // namespace vorn::client
