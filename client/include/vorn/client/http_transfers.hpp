// Values moved over plain HTTP instead of inside WebSocket messages: an input
// uploaded to a worker's "/upload" route, an output fetched from its
// "/download" route, and the coordinator's worker list. Every transfer makes
// its own HTTP client (http and https only, no redirects) and runs on a
// short-lived thread of its own that the caller joins at once. An upload or a
// download may take as long as its size needs but gives up when no byte has
// moved for a while; the worker list, always small, has 30 s in all. Error
// texts never carry the token.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/core/error.hpp"
#include "vorn/core/store/data_ref.hpp"
#include "vorn/core/value.hpp"
#include "vorn/protocol/output_delivery.hpp"

namespace vorn::client {

// The HTTP client's settings for every transfer; tests add a CA file.
// A peer that accepted a transfer and went silent would hold it for ever;
// one that is merely slow moves some bytes each minute.
inline constexpr long kTransferConnectSeconds = 30;
inline constexpr long kTransferStallSeconds = 60;
inline constexpr long kWorkerListSeconds = 30;
// An upload the worker refuses for now (507 with a "Retry-After": its disk
// is taken by values that are held for now) is sent again when it says: the
// worker says when holds that end on their own (5 minutes at most) make the
// room, or a second when plans hold it (they end at any time). It keeps
// trying for kUploadRetryLimit beyond the longest wait the worker announced,
// and never waits once longer than kLongestUploadWait.
inline constexpr std::chrono::seconds kUploadRetryLimit{60};
inline constexpr std::chrono::seconds kLongestUploadWait{600};

struct TransferOptions {
    long connect_timeout_seconds = kTransferConnectSeconds;
    // An upload or download fails once no byte has moved for this long
    // ("HTTP upload: ..." / "HTTP download: ..." with libcurl's words).
    long stall_seconds = kTransferStallSeconds;
    std::string extra_ca_file;
    // Asked by the waiting caller about every 100 ms; once it says true the
    // transfer is aborted and fails ("HTTP upload: ...", "HTTP download: ..."),
    // also while an upload waits to be sent again.
    std::function<bool()> interrupted;
    // How long an upload is retried after its first refusal for now, beyond
    // the longest wait the worker announced.
    std::chrono::seconds upload_retry_limit = kUploadRetryLimit;
};

// POST `body` (a value's compact JSON text) to `url` with "token" in the
// query when set; the answer is the worker's reference. An upload answered
// 507 with a "Retry-After" (in seconds) is sent again after that wait (a
// second at least, kLongestUploadWait at most), while the wait ends within
// options.upload_retry_limit plus the longest wait announced of the first
// such answer; sent again, it asks first ("Expect: 100-continue"), so that a
// worker that would refuse it again answers before its body. Errors: "HTTP
// upload: {}", "HTTP upload failed: {code} {reason}" (for 401 followed by
// what it means, as status_with_token_reason says it, and by ": " and the
// worker's own text, which says why, when the answer has a body), "parse
// upload response: {}", "HTTP upload thread panicked".
Result<DataRef> http_upload(std::string url, std::string body, std::optional<std::string> token,
                            const TransferOptions& options = {});

// Uploads `value` to the worker at `address` ("{HTTP base}/upload").
Result<DataRef> upload_value(const Value& value, std::string_view address, const std::optional<std::string>& token,
                             const TransferOptions& options = {});

// How a caller reads back an output that a worker left by reference. The
// plan client checks the status ("HTTP download failed: {code} {reason}",
// a 401 as status_with_token_reason says it)
// and reads MessagePack, then JSON ("deserialize download: {}"); the
// runtime's transport takes any answer's body as JSON ("deserialize: {}").
struct DownloadForm {
    bool check_status;
    bool msgpack_first;
    std::string_view deserialize_prefix;
    std::string_view panic_text;
};
inline constexpr DownloadForm kPlanDownload{true, true, "deserialize download: ", "HTTP download thread panicked"};
inline constexpr DownloadForm kTransportDownload{false, false, "deserialize: ", "download thread panicked"};

// GET `url` with "ref" (the reference's compact JSON text) and then "token"
// in the query, read in `form`. Errors: "HTTP download: {}", then those of
// the form.
Result<Value> http_download(std::string url, std::string ref_json, std::optional<std::string> token,
                            const TransferOptions& options = {}, const DownloadForm& form = kPlanDownload);

// An inline output as it is; a referenced one fetched from the worker that
// sent it ("{HTTP base}/download"), never from a data store.
Result<Value> resolve_output(const OutputDelivery& output, std::string_view address,
                             const std::optional<std::string>& token, const TransferOptions& options = {});

// The coordinator's answer to GET "{url}/workers" (with "token" when set),
// whatever its status, or none when no answer came. The caller parses it.
std::optional<std::string> fetch_worker_list(std::string_view coordinator_url, const std::optional<std::string>& token,
                                             const TransferOptions& options = {});

}  // namespace vorn::client
