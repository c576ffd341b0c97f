// AWS Signature Version 4 for S3-style requests, on OpenSSL. Builds the
// canonical request, the string to sign and the Authorization header; the
// region may be empty (S3-compatible servers that ignore regions accept an
// empty scope element). The secret key is used only inside `sign_v4`.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/store/http_header.hpp"

namespace vorn::store {

// The key pair of an S3 account. The secret is reachable only through
// `secret_key()`, which the signer alone calls; nothing renders it.
class S3Credentials {
public:
    S3Credentials() = default;
    S3Credentials(std::string access_key, std::string secret_key)
        : access_key_(std::move(access_key)), secret_key_(std::move(secret_key)) {}

    const std::string& access_key() const { return access_key_; }
    const std::string& secret_key() const { return secret_key_; }

private:
    std::string access_key_;
    std::string secret_key_;
};

// What the signer needs to know of one request.
struct SigV4Request {
    std::string method;
    // The Host header exactly as it is sent (host, and ":port" when the URL names one).
    std::string host;
    // The request path already URI-encoded as it appears on the wire ("/bucket/a%20b").
    std::string encoded_path;
    // Raw (unencoded) query parameters, in any order.
    std::vector<std::pair<std::string, std::string>> query;
    // Further headers to sign and send (Content-Type, Range, ...), any case.
    std::vector<HttpHeader> headers;
    // Hex SHA-256 of the body, or "UNSIGNED-PAYLOAD".
    std::string payload_hash;
    // S3 wants the payload hash as the x-amz-content-sha256 header (signed too);
    // other services do without it.
    bool add_content_sha256_header = true;
};

struct SigV4Scope {
    std::string region;
    std::string service;
    std::chrono::system_clock::time_point time;
};

// "20130524T000000Z" for the given instant (UTC).
std::string amz_date(std::chrono::system_clock::time_point t);

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view data);

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ (and "/" when keep_slash),
// with upper-case hex digits, as SigV4 requires.
std::string uri_encode(std::string_view text, bool keep_slash);

// The canonical request: method, path, sorted query, canonical headers,
// signed header list and payload hash, separated by newlines. `signed` holds
// every header that is signed, including host and the x-amz-* ones.
std::string canonical_request(const SigV4Request& req, const std::vector<HttpHeader>& signed_headers);

// The headers the signer adds to the request: x-amz-date, x-amz-content-sha256
// (when asked) and Authorization, in that order.
std::vector<HttpHeader> sign_v4(const SigV4Request& req, const S3Credentials& creds, const SigV4Scope& scope);

// For tests and diagnostics: the string to sign of the request under the scope.
std::string string_to_sign(const SigV4Request& req, const SigV4Scope& scope);

}  // namespace vorn::store
