// A small blocking HTTP client on libcurl for the object store: one request
// runs to completion on the calling thread. Any HTTP answer is a response
// (the caller judges its status); only a request that got no answer at all
// (no connection, TLS failure, time-out) is an error. Only http and https
// URLs are fetched, and redirects are never followed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/error.hpp"
#include "vorn/store/http_header.hpp"

namespace vorn::store {

struct HttpRequest {
    std::string method;  // GET, HEAD, PUT, DELETE, POST
    std::string url;     // absolute, already percent-encoded
    std::vector<HttpHeader> headers;
    std::string body;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    // The final answer's headers, in the order they came.
    std::vector<HttpHeader> headers;
    bool ok() const { return status >= 200 && status < 300; }
    // The value of the first header named `name` (compared without case),
    // without its surrounding blanks; none when there is no such header.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpClientOptions {
    // Like every other HTTP call of the system, give up after 30 s rather than hang.
    long connect_timeout_seconds = 30;
    long timeout_seconds = 30;
    // Gives up on a transfer during which no byte moved for this long,
    // however long the whole may take (0: no such bound).
    long stall_seconds = 0;
    // A PEM bundle of trusted authorities for HTTPS; empty: the system's.
    std::string ca_file;
    // Looked at while a request runs (about once a second at least); once it
    // holds true the request ends with an error. None: never.
    std::shared_ptr<const std::atomic<bool>> abort;
};

// Safe for concurrent use; keeps idle connections for reuse between requests.
class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // The error (VornError::Other) names the transport failure in libcurl's words.
    Result<HttpResponse> send(const HttpRequest& request) const;

    const HttpClientOptions& options() const { return options_; }

private:
    struct Pool;
    HttpClientOptions options_;
    std::unique_ptr<Pool> pool_;
};

}  // namespace vorn::store
