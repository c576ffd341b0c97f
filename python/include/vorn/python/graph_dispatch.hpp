// Fit and forward of a graph on a remote worker: the route each takes, and
// the glue around the client's exchanges (the plan and its filter records
// built from the graph, the interpreter lock released around the network,
// the results taken back into Python and the graph).
#pragma once

#include <cstdint>
#include <optional>

#include <pybind11/pybind11.h>

#include "vorn/client/stream_client.hpp"
#include "vorn/client/worker_call.hpp"
#include "vorn/core/value.hpp"
#include "vorn/protocol/execution_mode.hpp"
#include "vorn/python/py_graph.hpp"
#include "vorn/runtime/transport.hpp"
#include "vorn/wire/json.hpp"

namespace vorn::python {

// A worker is registered and no node is forced local.
bool goes_remote(const PyGraph& g);

// The transport a local plan's remote steps would take: a WebSocket
// transport to the first registered worker; none without workers.
TransportPtr make_transport(const PyGraph& g);

// The plan's metadata: an empty object for a chain (each node fed by the
// one before it), else {"predecessors": {node id: [its predecessors]}} so
// the worker feeds every node as a local run would.
wire::Json plan_metadata(const PyGraph& g);

// The whole graph run on one worker chosen by target tag. Makes no Python
// call of its own (filters asked for their metadata take the lock themselves).
Result<RemoteRun> dispatch_to_worker(const PyGraph& g, const Value& x, ExecutionMode mode,
                                     const client::WorkerCallOptions& options = {});

// The streamed forward: `x` cut into chunks of `chunk_size` rows; `seen`
// sees its outputs as they come (see client::StreamOutputSeen).
Result<client::StreamResult> dispatch_streamed(const PyGraph& g, const Value& x, std::uint64_t chunk_size,
                                               const client::WorkerCallOptions& options = {},
                                               const client::StreamOutputSeen& seen = {});

// Graph.fit's remote route, its arguments converted as the local one does:
// the states come back into the library and the graph is marked fitted.
// Ctrl-C during this and the next ones drops the connection and raises
// KeyboardInterrupt (within about kInterruptPoll).
void fit_remote(PyGraph& g, pybind11::handle x, pybind11::handle y, pybind11::handle batch_size);

// Graph.forward's remote routes, after the arguments' checks, the fitted
// check and the conversion: the streamed (in chunks of `rows`, at least 1)
// or dispatched output as a Python value, or nothing when the forward runs
// locally (no worker, or a node forced local, whether streamed or not).
std::optional<pybind11::object> forward_remote(PyGraph& g, const Value& x, bool stream, std::uint64_t rows);

}  // namespace vorn::python
