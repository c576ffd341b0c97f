#include "vorn/client/http_transfers.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include "joined_thread.hpp"
#include "vorn/client/http_reason.hpp"
#include "vorn/client/redact.hpp"
#include "vorn/client/refusal.hpp"
#include "vorn/client/worker_entry.hpp"
#include "vorn/core/store/data_ref_wire.hpp"
#include "vorn/core/url_query.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/core/value_msgpack.hpp"
#include "vorn/store/http_client.hpp"

namespace vorn::client {

namespace {

constexpr std::string_view kUploadPanicked = "HTTP upload thread panicked";

// A transfer of a value: bounded by its progress, not by its length.
store::HttpClientOptions client_options(const TransferOptions& options,
                                        const std::shared_ptr<std::atomic<bool>>& abort = nullptr) {
    store::HttpClientOptions out;
    out.connect_timeout_seconds = options.connect_timeout_seconds;
    out.timeout_seconds = 0;
    out.stall_seconds = options.stall_seconds;
    out.ca_file = options.extra_ca_file;
    out.abort = abort;
    return out;
}

VornError fail(std::string_view prefix, std::string_view cause, const std::optional<std::string>& token) {
    return VornError::other(std::string(prefix) + redact(cause, token));
}

// An upload is never sent again sooner than this: each try sends its whole
// body, and a worker that said 0 would have it sent without a pause.
constexpr std::chrono::seconds kLeastRetryWait{1};

// How long a refused upload is told to wait before it is sent again: a 507
// (no room on the worker's disk for now) with a "Retry-After" in seconds.
// Any other refusal, or a date, is final.
std::optional<std::chrono::seconds> retry_after(const store::HttpResponse& response) {
    if (response.status != 507) return std::nullopt;
    const auto value = response.header("Retry-After");
    if (!value || value->empty() || value->size() > 9) return std::nullopt;
    if (!std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return std::max(std::chrono::seconds(std::stol(*value)), kLeastRetryWait);
}

// Waits until `until`, or until the caller's interrupt sets `abort`; false then.
bool wait_unless_aborted(std::chrono::steady_clock::time_point until, const std::atomic<bool>& abort) {
    constexpr std::chrono::milliseconds kLook{50};
    while (!abort.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kLook));
    }
    return false;
}

}  // namespace

Result<DataRef> http_upload(std::string url, std::string body, std::optional<std::string> token,
                            const TransferOptions& options) {
    auto abort = std::make_shared<std::atomic<bool>>(false);
    auto job = [url = std::move(url), body = std::move(body), token = std::move(token),
                settings = client_options(options, abort), abort, retry_limit = options.upload_retry_limit]()
        -> Result<DataRef> {
        const store::HttpClient client(settings);
        store::HttpRequest request;
        request.method = "POST";
        request.url = token ? with_query(url, {{"token", *token}}) : url;
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = std::move(body);
        std::optional<std::chrono::steady_clock::time_point> first_refusal;
        std::chrono::seconds longest_wait{0};
        Result<store::HttpResponse> response = client.send(request);
        // Told to come back: the worker's disk is taken by values held for
        // now, which are let go of as plans end, outputs are fetched and
        // waits for them run out; the worker says when.
        while (const auto wait = response ? retry_after(*response) : std::nullopt) {
            const auto now = std::chrono::steady_clock::now();
            if (!first_refusal) first_refusal = now;
            longest_wait = std::max(longest_wait, *wait);
            if (*wait > kLongestUploadWait || now + *wait > *first_refusal + longest_wait + retry_limit) break;
            if (!wait_unless_aborted(now + *wait, *abort)) {
                return std::unexpected(fail("HTTP upload: ", "interrupted while waiting to send it again", token));
            }
            // The worker answers from the head when it would refuse again.
            if (first_refusal == now) request.headers.push_back({"Expect", "100-continue"});
            response = client.send(request);
        }
        if (!response) return std::unexpected(fail("HTTP upload: ", response.error().message(), token));
        if (!response->ok()) {
            std::string cause = status_with_token_reason(response->status, token.has_value());
            // A worker that refuses an upload (for its length, its memory or
            // its disk) says why, how much it needs and has; the status alone
            // would leave the user guessing.
            if (!response->body.empty()) cause += ": " + reply_excerpt(response->body);
            return std::unexpected(fail("HTTP upload failed: ", cause, token));
        }
        auto ref = data_ref_from_json_text(response->body);
        if (!ref) return std::unexpected(fail("parse upload response: ", ref.error().message(), token));
        return std::move(*ref);
    };
    return detail::run_joined<DataRef>(std::move(job), kUploadPanicked, options.interrupted, abort.get());
}

Result<DataRef> upload_value(const Value& value, std::string_view address, const std::optional<std::string>& token,
                             const TransferOptions& options) {
    return http_upload(http_base(address) + "/upload", value_to_json_text(value), token, options);
}

Result<Value> http_download(std::string url, std::string ref_json, std::optional<std::string> token,
                            const TransferOptions& options, const DownloadForm& form) {
    auto abort = std::make_shared<std::atomic<bool>>(false);
    auto job = [url = std::move(url), ref_json = std::move(ref_json), token = std::move(token),
                settings = client_options(options, abort), form]() -> Result<Value> {
        const store::HttpClient client(settings);
        store::HttpRequest request;
        request.method = "GET";
        request.url = token ? with_query(url, {{"ref", ref_json}, {"token", *token}})
                            : with_query(url, {{"ref", ref_json}});
        auto response = client.send(request);
        if (!response) return std::unexpected(fail("HTTP download: ", response.error().message(), token));
        if (form.check_status && !response->ok()) {
            return std::unexpected(
                fail("HTTP download failed: ", status_with_token_reason(response->status, token.has_value()), token));
        }
        if (form.msgpack_first) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(response->body.data());
            if (auto packed = value_from_msgpack({bytes, response->body.size()})) return std::move(*packed);
        }
        auto text = value_from_json_text(response->body);
        if (!text) return std::unexpected(fail(form.deserialize_prefix, reply_excerpt(text.error().message()), token));
        return std::move(*text);
    };
    return detail::run_joined<Value>(std::move(job), form.panic_text, options.interrupted, abort.get());
}

Result<Value> resolve_output(const OutputDelivery& output, std::string_view address,
                             const std::optional<std::string>& token, const TransferOptions& options) {
    if (const auto* in = std::get_if<OutputDelivery::Inline>(&output.v)) return in->value;
    const auto& ref = std::get<OutputDelivery::Reference>(output.v).data_ref;
    return http_download(http_base(address) + "/download", data_ref_to_json_text(ref), token, options);
}

std::optional<std::string> fetch_worker_list(std::string_view coordinator_url, const std::optional<std::string>& token,
                                             const TransferOptions& options) {
    std::string url = std::string(coordinator_url) + "/workers";
    store::HttpClientOptions list_settings = client_options(options);
    list_settings.timeout_seconds = kWorkerListSeconds;
    auto job = [url = std::move(url), token, settings = std::move(list_settings)]() -> Result<std::string> {
        const store::HttpClient client(settings);
        store::HttpRequest request;
        request.method = "GET";
        request.url = token ? with_query(url, {{"token", *token}}) : url;
        VORN_TRY(store::HttpResponse response, client.send(request));
        return std::move(response.body);
    };
    auto body = detail::run_joined<std::string>(std::move(job), "worker list thread panicked");
    if (!body) return std::nullopt;
    return std::move(*body);
}

}  // namespace vorn::client
