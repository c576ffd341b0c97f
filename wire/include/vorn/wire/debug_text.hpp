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

}  // namespace vorn::wire
