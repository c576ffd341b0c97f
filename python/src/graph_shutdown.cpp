// Graph.shutdown_worker and shutdown_workers: the Shutdown message in one
// text frame over a new connection, which is dropped as soon as the frame is
// sent (the acknowledgement is never awaited). Both keep the interpreter lock
// for the whole call, as callers expect one step.
#include <cstdio>
#include <string>

#include "vorn/client/worker_entry.hpp"
#include "vorn/client/ws_client.hpp"
#include "vorn/python/args.hpp"
#include "vorn/python/errors.hpp"
#include "vorn/python/graph_remote.hpp"
#include "vorn/worker/coordinator_to_worker.hpp"

namespace vorn::python {

namespace {

Status send_shutdown(std::string_view address, const std::optional<std::string>& token, std::string reason) {
    VORN_TRY(client::WsClient ws, client::WsClient::connect(client::ws_url(address, token)));
    const CoordinatorToWorker message{CoordinatorToWorker::Shutdown{std::move(reason)}};
    VORN_CHECK(ws.send_text(message.serialize()));
    ws.drop();
    return {};
}

}  // namespace

void graph_shutdown_worker(PyGraph& g, py::handle address_obj, py::handle reason_obj) {
    SharedBorrow borrow(g.borrow);
    const std::string address = arg_str(address_obj, "address");
    std::string reason = arg_opt_str(reason_obj, "reason").value_or("");
    // The first entry with this very address decides, even when it has no token.
    std::optional<std::string> token;
    for (const client::WorkerEntry& w : g.workers) {
        if (w.address == address) {
            token = w.token;
            break;
        }
    }
    unwrap(send_shutdown(address, token, std::move(reason)));
}

void graph_shutdown_workers(PyGraph& g, py::handle reason_obj) {
    SharedBorrow borrow(g.borrow);
    const std::string reason = arg_opt_str(reason_obj, "reason").value_or("");
    for (const client::WorkerEntry& w : g.workers) {
        if (Status sent = send_shutdown(w.address, w.token, reason); !sent) {
            const std::string line =
                "Warning: failed to shutdown " + w.address + ": RuntimeError: " + sent.error().message() + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        }
    }
}

}  // namespace vorn::python
