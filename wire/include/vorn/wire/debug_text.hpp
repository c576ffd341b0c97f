// Debug renderings of texts: a string between double quotes with backslash
// escapes for quotes, backslashes, \t \r \n \0 and \u{hex} for every other
// non-printing character and every character that extends a grapheme (the
// classes and their Unicode version: src/debug_escape_table.py).
#pragma once

#include <string>
#include <string_view>

namespace vorn::wire {

void write_debug_string(std::string& out, std::string_view s);
std::string debug_string(std::string_view s);

// A text a peer sent, as a log line may show it: escaped as a debug text is,
// but without quotes around it, with its quotes and line breaks as they are
// (a log sink writes an event's lines as one line) and a byte that is not
// UTF-8 as \x and its two hex digits, so that no peer can put a terminal's
// control sequences into an operator's log. The log's mask (log_masked) is
// applied first: a secret is hidden before any escaping rewrites it.
std::string log_text(std::string_view s);

}  // namespace vorn::wire
