// Graph.fit, local: every node once in topological order, on this thread with
// the interpreter lock held, through the runtime's fit engine walking the
// graph's own predecessors. Trainable filters take their state from the
// graph's cache or are fitted (and the state cached), then run forward so that
// their output feeds the next nodes; each state goes into the filter library
// as soon as its node has run. Every node is announced on the bus.
#include "vorn/compiler/execution_plan.hpp"
#include "vorn/python/args.hpp"
#include "vorn/python/convert.hpp"
#include "vorn/python/converted_lists.hpp"
#include "vorn/python/errors.hpp"
#include "vorn/python/graph_dispatch.hpp"
#include "vorn/python/py_graph.hpp"
#include "vorn/runtime/graph_info.hpp"
#include "vorn/runtime/local_runner.hpp"

namespace vorn::python {

namespace {

Status fit_local(PyGraph& g, const Value& x, const Value* y) {
    VORN_CHECK(g.graph.validate());
    VORN_TRY(auto order, g.graph.topological_sort());
    std::vector<ExecutionPlan> steps;
    steps.reserve(order.size());
    for (std::string_view id : order) steps.push_back(ExecutionPlan::execute(std::string(id)));
    const ExecutionPlan plan = ExecutionPlan::sequence(std::move(steps));
    const GraphInfo info = GraphInfo::from_graph(g.graph);
    const FitStateSink keep = [&g](const std::string& id, const Value& state) { g.library.set_state(id, state.clone()); };
    VORN_TRY(FitOutput fitted, LocalRunner().fit(plan, g.library, *g.cache, g.events, x, y, &info, &keep));
    (void)fitted;  // the states are in the library already
    return {};
}

}  // namespace

void graph_fit(PyGraph& g, py::handle x_obj, py::handle y_obj, py::handle batch_size) {
    ExclusiveBorrow borrow(g.borrow);
    ConversionScope conversions;
    // Only a worker uses the batch size; it is checked all the same, so
    // that a size no worker takes fails here, before anything is sent.
    (void)arg_opt_count(batch_size, "batch_size");
    if (goes_remote(g)) return fit_remote(g, x_obj, y_obj, batch_size);
    Value x = unwrap(to_value(x_obj));
    std::optional<Value> y;
    if (!y_obj.is_none()) y = unwrap(to_value(y_obj));
    raise_plan_failure(g, fit_local(g, x, y ? &*y : nullptr));
    g.fitted = true;
}

}  // namespace vorn::python
