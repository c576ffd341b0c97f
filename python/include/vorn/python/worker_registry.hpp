// What a graph knows of remote workers besides their entries (the entries
// themselves are the client's WorkerEntry): the optional coordinator that
// can list more.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::python {

struct CoordinatorSetting {
    std::string url;  // exactly as given
    std::optional<std::string> token;
};

}  // namespace vorn::python
