// Small text helpers shared by the host's parsers: trimming Unicode white
// space, splitting lines the way line-oriented tool output is read, and ASCII
// lower case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::host::text {

// Drops leading and trailing characters of the Unicode White_Space set
// (ASCII blanks and controls \t \n \v \f \r, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim(std::string_view s);

// Lines ended by "\n", a "\r" before it dropped; a last line without "\n" is
// kept, an empty text has no lines.
std::vector<std::string_view> lines(std::string_view s);

// ASCII letters lowered; every other byte unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace vorn::host::text
