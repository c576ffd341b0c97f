// Keeping access tokens out of texts, without touching anything else. A token
// can stand in two places: as the "token" query value of a URL (our requests
// put it there, form-encoded), and as a whole word in a network library's
// message about such a request. Only those are masked; the token's letters
// inside other words ("t" in "variant") and the worker's own texts stay as
// they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::client {

inline constexpr std::string_view kRedacted = "***";

// `text` with the value of every "token" query parameter masked: after
// "?token=" or "&token=", up to the next "&", "#", blank, quotation mark or
// angle bracket. Any text that may carry a URL goes through it.
std::string redact_urls(std::string_view text);

// A network library's message about a request made with `token`: redact_urls,
// then every whole-word occurrence of the token (as given or form-encoded)
// masked. A whole word has no letter, digit or "_" right before or after it.
// An absent or empty token masks URLs only.
std::string redact(std::string_view text, const std::optional<std::string>& token);

// The token a URL carries: the form-decoded "token" query value, if any.
std::optional<std::string> token_in_url(std::string_view url);

// `url` with its token masked: "ws://h:1/ws?token=***".
std::string redact_url(std::string_view url);

}  // namespace vorn::client
