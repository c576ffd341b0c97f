// Texts made from external commands: the operating system's text for a
// command that could not start, and tool output with the credentials of any
// URL in it masked before it reaches a log or an error text.
#pragma once

#include <string>
#include <string_view>

#include "vorn/core/error.hpp"

namespace vorn::host {

// "No such file or directory (os error 2)" for a spawn that failed with
// ENOENT; the error's own message for anything else.
std::string start_error_text(const VornError& error);

// Every "scheme://user:secret@host" becomes "scheme://****@host": pip prints
// the index URLs it tried, and those may carry a token.
std::string mask_url_credentials(std::string_view text);

// Output bytes as text, invalid UTF-8 replaced, credentials masked.
std::string output_text(std::string_view bytes);

}  // namespace vorn::host
