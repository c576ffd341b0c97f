// The query part of the URLs this system sends and reads: every value, a
// token included, travels form-encoded (application/x-www-form-urlencoded),
// so a value holding "&", "#", "%", "+" or a blank arrives as it was given.
// Every request URL with a query is built by `with_query`; the worker reads
// the values back with `form_decode`.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vorn {

// Letters, digits and "*-._" stay, a blank becomes "+", every other byte %XX
// (upper-case hexadecimal).
std::string form_encode(std::string_view text);

// The inverse: "+" is a blank, %XX a byte; a "%" not followed by two
// hexadecimal digits stands as it is.
std::string form_decode(std::string_view text);

// `url` followed by the pairs, each name and value form-encoded, after "?"
// (or "&" when `url` already has a query).
std::string with_query(std::string url, std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

}  // namespace vorn
