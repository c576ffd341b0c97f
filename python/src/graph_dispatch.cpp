/*
 * Decides whether a graph's work goes to a worker and carries it there. With the input already
 * converted to Value, fit_remote and forward_remote let go of the interpreter lock for the
 * exchange and take it back before raising errors. Both ways of sending begin in start_remote,
 * which compiles the plan, picks the worker and gathers the filter records; plan_metadata then
 * describes the graph's shape when it is not a plain chain. A Ctrl-C during the wait is kept in a
 * PendingInterrupt and raised once the lock is back.
 */
#include "vorn/python/graph_dispatch.hpp"

#include <algorithm>

#include "vorn/client/plan_exchange.hpp"
#include "vorn/client/stream_client.hpp"
#include "vorn/client/worker_entry.hpp"
#include "vorn/client/ws_transport.hpp"
#include "vorn/compiler/compiler.hpp"
#include "vorn/core/util.hpp"
#include "vorn/protocol/plan_metadata.hpp"
#include "vorn/python/args.hpp"
#include "vorn/python/convert.hpp"
#include "vorn/python/errors.hpp"
#include "vorn/python/gil.hpp"
#include "vorn/python/graph_remote.hpp"
#include "vorn/python/interrupt.hpp"
#include "vorn/python/streamed_list.hpp"
#include "vorn/runtime/graph_info.hpp"

namespace vorn::python {

namespace {


// The plan, the chosen worker (copied) and the filter records, in the order
// both kinds of dispatch make them.
struct RemoteStart {
    ExecutionPlan plan;
    client::WorkerEntry worker;
    std::vector<SerializedFilter> filters;
};

Result<RemoteStart> start_remote(const PyGraph& g, CompileMode mode) {
    VORN_TRY(CompileResult compiled, compiler::compile(g.graph, g.library, mode, g.cache.get()));
    VORN_TRY(const client::WorkerEntry* worker, client::choose_worker(g.workers, client::target_tag(g.graph)));
    // The records come last because they clone the filters' states: a graph that fails to compile
    // or finds no worker returns before that cost.
    return RemoteStart{std::move(compiled.plan), *worker, filter_records(g)};
}

}  // namespace

bool goes_remote(const PyGraph& g) {
    // none_of is true for an empty list, so a graph without nodes counts as remote once a worker
    // is registered.
    return !g.workers.empty() && std::none_of(g.graph.nodes.begin(), g.graph.nodes.end(),
                                              [](const Node& n) { return n.is_local(); });
}

TransportPtr make_transport(const PyGraph& g) {
    // front() below needs a non-empty list. It takes the first worker, without the target tag that
    // start_remote goes by.
    if (g.workers.empty()) return nullptr;
    return std::make_shared<client::WsTransport>(g.workers.front().address, g.workers.front().token);
}

wire::Json plan_metadata(const PyGraph& g) {
    const GraphInfo info = GraphInfo::from_graph(g.graph);
    auto order = g.graph.topological_sort();
    // A failed sort counts as no chain, so the predecessors are then written out in full.
    bool chain = order.has_value();
    if (chain) {
        for (std::size_t i = 0; i < order->size() && chain; ++i) {
            const std::vector<std::string>& preds = info.predecessors((*order)[i]);
            // In a chain each node's one predecessor is the node just before it in the order. With
            // edges a-b, a-c, b-d and c-d, sorted a, b, c, d, the test fails at c, whose
            // predecessor is a and not b. The size is tested before front(), which must not be
            // called on an empty list.
            chain = i == 0 ? preds.empty() : preds.size() == 1 && preds.front() == (*order)[i - 1];
        }
    }
    if (chain) return wire::JsonObject{};
    wire::JsonObject predecessors;
    for (const Node& node : g.graph.nodes) {
        wire::JsonArray ids;
        for (const std::string& p : info.predecessors(node.id)) ids.emplace_back(p);
        predecessors.set(node.id, wire::Json(std::move(ids)));
    }
    wire::JsonObject metadata;
    metadata.set(std::string(kPredecessorsKey), wire::Json(std::move(predecessors)));
    // The worker returns this node's output, as a local forward does.
    std::vector<std::string_view> leaves = g.graph.leaves();
    if (!leaves.empty()) metadata.set(std::string(kOutputKey), wire::Json(std::string(leaves.front())));
    return metadata;
}

Result<RemoteRun> dispatch_to_worker(const PyGraph& g, const Value& x, ExecutionMode mode,
                                     const client::WorkerCallOptions& options) {
    // Worked out first, because mode is moved into the plan further down.
    const CompileMode compile_mode = mode.is_fit() ? CompileMode::NoCache : CompileMode::Inference;
    VORN_TRY(RemoteStart start, start_remote(g, compile_mode));
    VORN_TRY(InputSource input, client::prepare_input(x, g.data_store.get(), start.worker, options.http));
    SerializedPlan plan;
    plan.plan_id = util::timestamp_id(client::kDispatchPlanPrefix);
    plan.plan = std::move(start.plan);
    plan.input = std::move(input);
    plan.filters = std::move(start.filters);
    plan.mode = std::move(mode);
    plan.metadata = plan_metadata(g);
    // start.worker is still whole here: only the plan and the filters were moved out of start.
    return client::run_plan_on_worker(start.worker, plan, options);
}

Result<client::StreamResult> dispatch_streamed(const PyGraph& g, const Value& x, std::uint64_t chunk_size,
                                               const client::WorkerCallOptions& options,
                                               const client::StreamOutputSeen& seen) {
    VORN_TRY(RemoteStart start, start_remote(g, CompileMode::Inference));
    VORN_TRY(std::vector<Value> chunks, client::cut_chunks(x, chunk_size));
    // Input and mode are left at their defaults; the data goes as chunks beside the plan.
    SerializedPlan plan;
    plan.plan_id = util::timestamp_id(client::kStreamIdPrefix);
    plan.plan = std::move(start.plan);
    plan.filters = std::move(start.filters);
    plan.metadata = plan_metadata(g);
    return client::stream_on_worker(start.worker, plan, chunks, options, seen);
}

namespace {

// Options whose WebSocket waits give way to Ctrl-C: the signal handler's
// exception is kept for `raise_if_interrupted`.
client::WorkerCallOptions interruptible(const std::shared_ptr<PendingInterrupt>& pending) {
    client::WorkerCallOptions options;
    // One check serves both WebSocket and HTTP waits, so an interrupt met in either ends up in the
    // same pending.
    options.ws.interrupted = signal_check(pending);
    options.http.interrupted = options.ws.interrupted;
    return options;
}

void raise_if_interrupted(PendingInterrupt& pending) {
    if (auto interrupt = pending.take()) raise(std::move(*interrupt));
}

}  // namespace

void fit_remote(PyGraph& g, py::handle x_obj, py::handle y_obj, py::handle batch_size) {
    const std::optional<std::uint64_t> batch = arg_opt_count(batch_size, "batch_size");
    const Value x = unwrap(to_value(x_obj));
    std::optional<Value> y;
    if (!y_obj.is_none()) y = unwrap(to_value(y_obj));
    ExecutionMode mode = ExecutionMode::fit(std::move(y), batch);
    Result<RemoteRun> run;
    auto pending = std::make_shared<PendingInterrupt>();
    const client::WorkerCallOptions options = interruptible(pending);
    {
        // Everything that touches Python objects is done before this scope; run is declared
        // outside it so that the result outlives the release.
        GilRelease unlocked;
        run = dispatch_to_worker(g, x, std::move(mode), options);
    }
    // Comes before unwrap, so that a Ctrl-C is raised as itself and not as the error of the call
    // it cut short.
    raise_if_interrupted(*pending);
    RemoteRun fitted = unwrap(std::move(run));
    // States reach the library only after the whole run succeeded, so a failed remote fit leaves
    // the earlier ones in place; fit_local stores each one as its node finishes.
    for (auto& [id, state] : fitted.states) g.library.set_state(id, std::move(state));
    g.fitted = true;
}

// nullopt tells the caller that nothing was sent and the graph has to run here. rows matters only
// when streaming.
std::optional<py::object> forward_remote(PyGraph& g, const Value& x, bool stream, std::uint64_t rows) {
    // A node forced local keeps the whole graph here, streamed or not: the
    // stream flag is then ignored, as it is without a worker.
    if (!goes_remote(g)) return std::nullopt;
    if (stream) {
        Result<client::StreamResult> out;
        auto pending = std::make_shared<PendingInterrupt>();
        const client::WorkerCallOptions options = interruptible(pending);
        // The result's Python list is built while the stream runs, not after it.
        StreamedList built;
        {
            GilRelease unlocked;
            // The callback refers to built, which is therefore declared outside the scope and
            // outlives the stream.
            out = dispatch_streamed(g, x, rows, options, [&built](const Value& output) { built.add(output); });
        }
        raise_if_interrupted(*pending);
        return built.result(unwrap(std::move(out)));
    }
    Result<RemoteRun> run;
    auto pending = std::make_shared<PendingInterrupt>();
    const client::WorkerCallOptions options = interruptible(pending);
    {
        GilRelease unlocked;
        run = dispatch_to_worker(g, x, ExecutionMode::forward(), options);
    }
    raise_if_interrupted(*pending);
    return unwrap(from_value(unwrap(std::move(run)).output));
}

}  // namespace vorn::python
