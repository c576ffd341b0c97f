/*
 * Carries one request to a worker over a WebSocket opened for that call alone, and brings back the
 * value a finished request produced. Sending connects, writes the message, then reads until a
 * reply, a refusal or a failure ends the wait. Outputs the worker kept by reference are fetched
 * separately over HTTP, from the same address and with the same token.
 */
#include "vorn/client/worker_call.hpp"

#include "vorn/client/refusal.hpp"
#include "vorn/core/store/data_ref_wire.hpp"

namespace vorn::client {

namespace {

std::unexpected<VornError> other(std::string text) { return std::unexpected(VornError::other(std::move(text))); }

}  // namespace

WorkerCall::WorkerCall(std::string address, std::optional<std::string> token, WorkerCallOptions options)
    : address_(std::move(address)), token_(std::move(token)), options_(std::move(options)) {}

Result<WorkerToCoordinator> WorkerCall::send(const CoordinatorToWorker& message, Awaits awaits,
                                             std::string_view closed_text) const {
    VORN_TRY(WsClient ws, WsClient::connect(ws_url(address_, token_), options_.ws));
    if (auto sent = ws.send_text(message.serialize()); !sent) {
        return std::unexpected(closed_by_worker_or(std::move(sent.error()), ws, closed_text, token_));
    }
    for (;;) {
        auto item = ws.read();
        if (item && item->kind == WsItem::Kind::TooLarge) {
            ws.drop();
            return other(std::string(kRemotePrefix) + std::string(kReplyTooLarge) + item->data);
        }
        // No drop here: the read that reports silence has already dropped the connection.
        if (item && item->kind == WsItem::Kind::Silent) return other(std::string(kRemotePrefix) + item->data);
        // A binary message or a close frame ends the call just as a failed read does.
        if (!item || item->kind != WsItem::Kind::Text) {
            const bool interrupted = ws.interrupted();
            ws.drop();
            if (interrupted) return other(std::string(kCallInterrupted));
            return other(closed_text_with_reason(closed_text, ws.peer_close_reason(), token_));
        }
        if (auto reply = WorkerToCoordinator::deserialize(item->data)) {
            // A caller awaiting a plan result skips replies of other kinds; otherwise the first
            // reply that parses is returned.
            if (awaits == Awaits::PlanResult && !reply->is<WorkerToCoordinator::PlanResult>()) continue;
            ws.close();
            return std::move(*reply);
        }
        // Text that is neither a reply nor a refusal is passed over, and the loop reads on.
        if (auto refusal = refusal_text(item->data)) {
            ws.drop();
            return other(std::string(kRemotePrefix) + worker_text(*refusal, token_));
        }
    }
}

Result<Value> WorkerCall::fetch(const OutputDelivery& output, const DownloadForm& form) const {
    if (const auto* in = std::get_if<OutputDelivery::Inline>(&output.v)) return in->value;
    const DataRef& ref = std::get<OutputDelivery::Reference>(output.v).data_ref;
    return http_download(http_base(address_) + "/download", data_ref_to_json_text(ref), token_, options_.http, form);
}

}  // namespace vorn::client
