// The token rule of "/upload", "/download" and "/ws": a worker without a token
// lets everything in; a worker with one requires the request to carry exactly
// that text ("token=" carries the empty text, no "token" key carries none).
// The comparison takes the same time wherever the texts differ.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::server {

bool token_accepted(const std::optional<std::string>& required, const std::optional<std::string>& given);

// Byte equality whose time depends on the lengths only, not on the contents.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace vorn::server
