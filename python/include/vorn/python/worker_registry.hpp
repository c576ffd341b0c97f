// What a graph knows of remote workers besides their entries (the entries
// themselves are the client's WorkerEntry): the optional coordinator that
// can list more, and the query form in which a token reaches a coordinator.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::python {

struct CoordinatorSetting {
    std::string url;  // exactly as given
    std::optional<std::string> token;
};

// `text` form-encoded as a query value (application/x-www-form-urlencoded):
// letters, digits and "*-._" stay, a blank becomes "+", every other byte %XX.
std::string form_encode(std::string_view text);

// `url` with the query parameter "token" added (after "?" or "&").
std::string with_token_query(std::string_view url, std::string_view token);

}  // namespace vorn::python
