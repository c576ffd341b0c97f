// Debug renderings of texts: a string between double quotes with backslash
// escapes for quotes, backslashes, \t \r \n \0 and \u{hex} for every other
// non-printing character and every character that extends a grapheme (the
// classes and their Unicode version: src/debug_escape_table.py).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::wire {

void write_debug_string(std::string& out, std::string_view s);
std::string debug_string(std::string_view s);

// How an excerpt writes what it keeps: as it is (None: a name that an error
// quotes between backticks and its log line escapes later), between double
// quotes as a debug text (Debug), or as a log line shows a peer's text (Log:
// escaped as a debug text is, but without quotes around it, with its quotes
// and line breaks as they are, since a log sink writes an event's lines as
// one line, and a byte that is not UTF-8 as \x and its two hex digits, so
// that no peer can put a terminal's control sequences into an operator's log).
enum class Escape : unsigned char { None, Debug, Log };

// What an error quotes of a peer's value (a string where a number belongs, a
// name it does not know) and what it or a log line quotes of a peer's whole
// text (its error, its refusal, a reply shown in an error).
inline constexpr std::size_t kValueExcerptBytes = 100;
inline constexpr std::size_t kTextExcerptBytes = 4096;

// The one way a peer's text enters an error or a log line: the log's mask
// (log.hpp) is applied first, then the text is written as `how` escapes it,
// a character at a time, until `max_bytes` are written (quotes aside). A text
// that does not fit whole is followed by " ... ({n} bytes in all)", n being
// its length as sent. Time and memory are those of the excerpt, never of the
// text: nothing past what is kept and the mask's reach is read.
std::string excerpt(std::string_view text, Escape how, std::size_t max_bytes);

// A text a peer sent, as a log line may show it: excerpt(s, Escape::Log,
// kTextExcerptBytes).
std::string log_text(std::string_view s);

}  // namespace vorn::wire
