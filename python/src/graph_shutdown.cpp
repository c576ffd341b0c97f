// Graph.shutdown_worker and shutdown_workers: the Shutdown message in one
// text frame over a new connection, which is dropped as soon as the frame is
// sent (the acknowledgement is never awaited). Both keep the interpreter lock
// for the whole call, as callers expect one step.
#include <iostream>
#include <string>

#include "vorn/client/shutdown_client.hpp"
#include "vorn/python/args.hpp"
#include "vorn/python/errors.hpp"
#include "vorn/python/graph_remote.hpp"

namespace vorn::python {

void graph_shutdown_worker(PyGraph& g, py::handle address_obj, py::handle reason_obj) {
    SharedBorrow borrow(g.borrow);
    const std::string address = arg_str(address_obj, "address");
    const std::string reason = arg_opt_str(reason_obj, "reason").value_or("");
    // The first entry with this very address decides, even when it has no token.
    unwrap(client::send_shutdown(address, client::token_for(g.workers, address), reason));
}

void graph_shutdown_workers(PyGraph& g, py::handle reason_obj) {
    SharedBorrow borrow(g.borrow);
    const std::string reason = arg_opt_str(reason_obj, "reason").value_or("");
    client::shutdown_all(g.workers, reason, std::cerr);
}

}  // namespace vorn::python
