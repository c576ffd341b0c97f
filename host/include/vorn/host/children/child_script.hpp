// The Python program every worker child runs, passed whole to the
// interpreter's "-c" option. Its source is the parts in
// host/src/children/script/, joined in the order of parts.txt there and
// embedded into the library at build time.
#pragma once

#include <string_view>

namespace vorn::host {

std::string_view child_script();

}  // namespace vorn::host
