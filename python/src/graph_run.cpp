// Graph.forward and Graph.run, local: the compiled plan runs through the
// runtime's executor with the interpreter lock released; Python filters take
// the lock for each call, from whichever thread the executor runs them on.
#include "vorn/compiler/compiler.hpp"
#include "vorn/core/util.hpp"
#include "vorn/python/args.hpp"
#include "vorn/python/convert.hpp"
#include "vorn/python/converted_lists.hpp"
#include "vorn/python/errors.hpp"
#include "vorn/python/gil.hpp"
#include "vorn/python/graph_dispatch.hpp"
#include "vorn/python/prepared_run.hpp"
#include "vorn/python/py_graph.hpp"
#include "vorn/runtime/context.hpp"
#include "vorn/runtime/executor.hpp"
#include "vorn/runtime/graph_info.hpp"

namespace vorn::python {

namespace {

// Whether `a` is the error `b` passed on unchanged: VornError has no identity
// of its own, so the whole value is compared, never a search in its text.
bool is_same_error(const VornError& a, const VornError& b) {
    return a.kind() == b.kind() && a.text() == b.text() && a.detail() == b.detail() && a.step() == b.step() &&
           a.io_error() == b.io_error();
}

Context new_context(const PyGraph& g, const PreparedRun& p, std::string_view prefix) {
    Context ctx =
        Context(g.events, util::timestamp_id(prefix)).with_graph_info(p.info).with_transport(make_transport(g));
    ctx.kinds = p.kinds;
    // Ctrl-C while parallel branches run stops further nodes; raise_plan_failure raises it.
    ctx.interrupted = signal_check(g.interrupt);
    // Room for every node's output and the input slots, so that storing them never rehashes.
    ctx.outputs.reserve(p.nodes + 2);
    ctx.order.reserve(p.nodes + 2);
    return ctx;
}

// Every filter of a local graph is a Python object, whose calls take the
// lock at once: a plan that only calls them one after another on this thread
// keeps the lock rather than handing it back and taking it again between
// calls (other threads still get it while filter code runs, as from any
// Python code). Any other plan, or one whose events someone hears, runs with
// the lock released.
void execute_released(const PreparedRun& p, Context& ctx, PyGraph& g) {
    Status status;
    const bool heard = ctx.events && ctx.events->receiver_count() > 0;
    if (p.calls_in_order && !heard && InterpreterGate::open()) {
        status = executor::execute(p.plan, ctx, g.library, *g.cache);
    } else {
        GilRelease unlocked;
        status = executor::execute(p.plan, ctx, g.library, *g.cache);
    }
    raise_plan_failure(g, status);
}

// The first leaf's output; without leaves, the slot set last; None when that
// slot is missing or holds no value of its own. The lists a filter returned
// for it are handed over when nothing else holds them.
py::object forward_result(const PreparedRun& p, Context& ctx) {
    const Value* v = nullptr;
    if (p.first_leaf) {
        v = ctx.value(*p.first_leaf);
    } else if (!ctx.order.empty()) {
        v = ctx.value(ctx.order.back());
    }
    if (v == nullptr) return py::none();
    if (v->is_tensor())
        if (py::object kept = converted_lists::take(v->as_tensor())) return kept;
    return unwrap(from_value(*v));
}

}  // namespace

void raise_plan_failure(PyGraph& g, const Status& status) {
    // Taken whatever the outcome: a kept exception never outlives its run.
    std::optional<PendingInterrupt::Cause> cause = g.interrupt->take_cause();
    if (status) return;
    if (auto interrupt = g.interrupt->take()) raise(std::move(*interrupt));
    // The filter's exception becomes the __cause__ of the error made of it;
    // another error (a branch that failed otherwise) has no cause.
    if (cause && is_same_error(status.error(), cause->made)) {
        raise_from(status.error(), cause->error);
    }
    raise(status.error());
}

py::object graph_forward(PyGraph& g, py::handle x, py::handle stream_obj, py::handle chunk_size) {
    SharedBorrow borrow(g.borrow);
    ConversionScope conversions;
    // Streaming needs a worker the graph goes to; without one (or with a node
    // forced local) the stream flag and chunk size change nothing here. They
    // are checked all the same, so that a chunk size no stream can cut by
    // fails here, whether or not a worker would have been sent anything.
    // Without a stream no chunk is cut: 0 is unused.
    const bool stream = arg_bool(stream_obj, "stream");
    const std::uint64_t rows = arg_int_size(chunk_size, "chunk_size");
    if (stream) require_count(rows, "chunk_size");
    if (!g.fitted) raise(runtime_error(kNotFitted));
    Value input = unwrap(to_value(x));
    if (auto remote = forward_remote(g, input, stream, rows)) return std::move(*remote);

    std::shared_ptr<const PreparedRun> prepared = unwrap(prepare_run(g, CompileMode::Inference));
    Context ctx = new_context(g, *prepared, "graph_forward");
    // Both slots share the one input value.
    VirtualValue in = VirtualValue::materialized(std::move(input));
    if (prepared->single_root) ctx.store("__input_" + *prepared->single_root, in);
    // Set last, so every node without predecessors receives it.
    ctx.store("__input__", std::move(in));
    execute_released(*prepared, ctx, g);
    return forward_result(*prepared, ctx);
}

py::dict graph_run(PyGraph& g) {
    SharedBorrow borrow(g.borrow);
    ConversionScope conversions;
    std::shared_ptr<const PreparedRun> prepared = unwrap(prepare_run(g, CompileMode::NoCache));
    Context ctx = new_context(g, *prepared, "graph_run");
    execute_released(*prepared, ctx, g);
    py::dict out;
    for (const auto& [id, slot] : ctx.outputs) {
        const Value* v = slot.value();
        if (v == nullptr) continue;
        py::object kept = v->is_tensor() ? converted_lists::take(v->as_tensor()) : py::object();
        out[py::str(id)] = kept ? kept : unwrap(from_value(*v));
    }
    return out;
}

}  // namespace vorn::python
