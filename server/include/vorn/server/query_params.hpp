// The query records of the worker's routes, read from a form-urlencoded query
// string: "+" is a blank, %XX a byte (a "%" not followed by two hex digits
// stands as it is), keys compared byte for byte. Keys a record does not declare
// are ignored; a declared key given twice is an error, and so is a missing
// required one. "token=" gives the empty text, not an absent one.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/core/url_query.hpp"

namespace vorn::server {

// Used by "/upload" and "/ws".
struct WsParams {
    std::optional<std::string> token;
};

// Used by "/download".
struct DownloadParams {
    std::string ref;
    std::optional<std::string> token;
};

// One component of a query string, decoded (the clients encode with vorn::with_query).
using vorn::form_decode;

// The error is the text of the 400 answer.
std::expected<WsParams, std::string> parse_ws_params(std::string_view query);
std::expected<DownloadParams, std::string> parse_download_params(std::string_view query);

}  // namespace vorn::server
