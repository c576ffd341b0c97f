// UTF-8 checks and encoding shared by the readers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::wire {

bool is_valid_utf8(std::string_view s);
void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace vorn::wire
