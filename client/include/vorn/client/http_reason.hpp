// The status line of an HTTP answer as every failure text of this system
// shows it: the code, a blank and the reason phrase HTTP gives the code.
#pragma once

#include <string>

namespace vorn::client {

// "404 Not Found"; "<code> <unknown status code>" for a code HTTP does not name.
std::string status_with_reason(long status);

}  // namespace vorn::client
