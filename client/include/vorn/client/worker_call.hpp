// WorkerCall: one request to one worker and its answer. It opens a new
// WebSocket connection to the worker's session route (the token in the
// query), sends one control message in one text frame, awaits the reply,
// then closes the connection with a close frame after a reply or drops it
// otherwise; and it fetches a plan output that the worker left by reference
// from its "/download" route. Plan dispatch and the runtime's transport both
// call workers through it, each with its own reply rule, download form and
// texts. Blocking, on the calling thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vorn/client/http_transfers.hpp"
#include "vorn/client/worker_entry.hpp"
#include "vorn/client/ws_client.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/protocol/output_delivery.hpp"
#include "vorn/protocol/worker_to_coordinator.hpp"

namespace vorn::client {

struct WorkerCallOptions {
    WsOptions ws;
    TransferOptions http;
};

// The end of a wait whose reply would pass this client's message limit, in
// the form of a worker's failure ("remote: " comes before it).
inline constexpr std::string_view kReplyTooLarge = "result too large: this client takes ";
// A call whose WsOptions::interrupted said stop.
inline constexpr std::string_view kCallInterrupted = "interrupted";

class WorkerCall {
public:
    // Which replies end the wait: only a PlanResult (other worker messages
    // are passed over), or the first worker message of any kind.
    enum class Awaits { PlanResult, AnyMessage };

    WorkerCall(std::string address, std::optional<std::string> token, WorkerCallOptions options = {});
    WorkerCall(const WorkerEntry& worker, WorkerCallOptions options = {})
        : WorkerCall(worker.address, worker.token, std::move(options)) {}

    // Sends `message` and returns the awaited reply. A text frame that is no
    // worker message is passed over, unless it is the worker's refusal
    // ("remote: {error}", cut to a few KiB); so are pings and pongs, which
    // say the worker is alive (its pongs unasked while the message waits for
    // its memory); a reply above the message limit ends the wait with
    // "remote: {kReplyTooLarge}..."; a worker silent for the silence limit
    // (no pong to the pings meanwhile) with "remote: {address}: no answer
    // for ..."; any other item (a binary frame, the worker's close, a read
    // error, the end of the connection) with `closed_text`, followed by
    // ": {reason}" when the worker closed the connection giving one. Before
    // the wait: "WS connect: {}", and "WS send: {}" unless the worker closed
    // giving a reason while the message went out: "{closed_text}: {reason}"
    // then, as after it.
    Result<WorkerToCoordinator> send(const CoordinatorToWorker& message, Awaits awaits,
                                     std::string_view closed_text) const;

    // An inline output as it is; a referenced one downloaded from the
    // worker's "{HTTP base}/download" in the caller's form.
    Result<Value> fetch(const OutputDelivery& output, const DownloadForm& form) const;

    const std::string& address() const { return address_; }
    const std::optional<std::string>& token() const { return token_; }

private:
    std::string address_;
    std::optional<std::string> token_;
    WorkerCallOptions options_;
};

}  // namespace vorn::client
