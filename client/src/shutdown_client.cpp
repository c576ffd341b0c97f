/*
 * Tells workers to shut down over a connection of their own, without reading an answer; a list of
 * them is handled one after another.
 */
#include "vorn/client/shutdown_client.hpp"

#include "vorn/client/redact.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"

namespace vorn::client {

Status send_shutdown(std::string_view address, const std::optional<std::string>& token, std::string_view reason,
                     const WsOptions& options) {
    VORN_TRY(WsClient ws, WsClient::connect(ws_url(address, token), options));
    const CoordinatorToWorker message{CoordinatorToWorker::Shutdown{std::string(reason)}};
    VORN_CHECK(ws.send_text(message.serialize()));
    ws.drop();
    return {};
}

// Addresses are compared by their worker_base, and the first match wins. An empty result means
// either that no worker matched or that the matching one has no token.
std::optional<std::string> token_for(const std::vector<WorkerEntry>& workers, std::string_view address) {
    for (const WorkerEntry& w : workers) {
        if (worker_base(w.address) == worker_base(address)) return w.token;
    }
    return std::nullopt;
}

void shutdown_all(const std::vector<WorkerEntry>& workers, std::string_view reason, std::ostream& err,
                  const WsOptions& options) {
    for (const WorkerEntry& w : workers) {
        auto sent = send_shutdown(w.address, w.token, reason, options);
        // A failure is only reported and the loop goes on, so one unreachable worker does not keep
        // the rest from being told.
        if (!sent) {
            err << "Warning: failed to shutdown " << redact_urls(w.address)
                << ": RuntimeError: " << redact_urls(sent.error().message()) << "\n";
            err.flush();
        }
    }
}

}  // namespace vorn::client
