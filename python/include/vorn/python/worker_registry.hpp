// What a graph knows of remote workers: the workers registered for direct
// connection (in registration order, never removed) and the optional
// coordinator that can list more. Tokens are kept here and never shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::python {

struct WorkerEntry {
    std::string address;  // exactly as given
    std::optional<std::string> token;
    std::vector<std::string> tags;
};

struct CoordinatorSetting {
    std::string url;  // exactly as given
    std::optional<std::string> token;
};

// The HTTP base of a worker address: every "ws://" becomes "http://", then
// every "wss://" "https://"; routes are appended directly.
std::string http_base(std::string_view address);

// `text` form-encoded as a query value (application/x-www-form-urlencoded):
// letters, digits and "*-._" stay, a blank becomes "+", every other byte %XX.
std::string form_encode(std::string_view text);

// `url` with the query parameter "token" added (after "?" or "&").
std::string with_token_query(std::string_view url, std::string_view token);

}  // namespace vorn::python
