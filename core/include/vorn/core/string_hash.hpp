// A transparent hash for maps keyed by std::string: lookups by string_view (or
// a literal) hash the characters in place instead of building a string.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace vorn {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace vorn
