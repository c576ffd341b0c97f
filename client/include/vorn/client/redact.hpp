// Keeping access tokens out of texts: every error text, standard-error line
// and log message that may carry a URL or a network library's words passes
// through `redact` with the token in play, which masks the token wherever it
// stands, as given or percent-encoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::client {

inline constexpr std::string_view kRedacted = "***";

// `text` with every occurrence of `token` (and of its percent-encoded form)
// replaced by "***"; an absent or empty token leaves the text as it is.
std::string redact(std::string_view text, const std::optional<std::string>& token);

// The value of the "token" query parameter of a URL ("...?token=" or
// "...&token=", up to the end: the token is appended last and unescaped).
std::optional<std::string> token_in_url(std::string_view url);

// `url` with its token masked: "ws://h:1/ws?token=***".
std::string redact_url(std::string_view url);

}  // namespace vorn::client
