// The status line of an HTTP answer as every failure text of this system
// shows it: the code, a blank and the reason phrase HTTP gives the code.
#pragma once

#include <string>
#include <string_view>

namespace vorn::client {

// "404 Not Found"; "<code> <unknown status code>" for a code HTTP does not name.
std::string status_with_reason(long status);

// What a worker's 401 means, said after the status wherever a worker answers
// (the WebSocket handshake, an upload, a download): the user must mend the
// token, which is never shown itself.
inline constexpr std::string_view kTokenRefused = "the token was refused";
inline constexpr std::string_view kTokenMissing = "a token is needed and none was given";

// status_with_reason, and for 401 what it means: "401 Unauthorized: {kTokenRefused}"
// when a token was sent, "401 Unauthorized: {kTokenMissing}" when none was.
std::string status_with_token_reason(long status, bool token_sent);

}  // namespace vorn::client
