// Graph.edge and Graph.compile: the structure of a graph and what the compiler
// would make of it.
#include "vorn/compiler/compiler.hpp"
#include "vorn/python/args.hpp"
#include "vorn/python/errors.hpp"
#include "vorn/python/py_graph.hpp"

namespace vorn::python {

void graph_edge(PyGraph& g, py::handle source, py::handle target) {
    ExclusiveBorrow borrow(g.borrow);
    std::string from = arg_str(source, "source");
    std::string to = arg_str(target, "target");
    // No check here: validation refuses dangling edges and cycles when the graph is compiled or run.
    g.graph.add_edge(Edge{"e_" + std::to_string(g.graph.edges.size()), std::move(from), std::move(to), std::nullopt, false});
}

py::dict graph_compile(PyGraph& g, py::handle mode_obj) {
    SharedBorrow borrow(g.borrow);
    std::string mode_text = arg_str(mode_obj, "mode");
    std::optional<CompileMode> mode = compile_mode_from_name(mode_text);
    if (!mode) {
        raise(runtime_error("Unknown mode: " + mode_text + ". Use 'inference', 'differentiable', or 'no_cache'."));
    }
    CompileResult result = unwrap(compiler::compile(g.graph, g.library, *mode, g.cache.get()));
    PlanSummary summary = result.plan.summary();
    py::dict out;
    out["total_nodes"] = summary.total_nodes;
    out["cached_nodes"] = summary.cached_nodes;
    out["parallel_branches"] = summary.parallel_branches;
    py::list diagnostics;
    for (const Diagnostic& d : result.diagnostics) diagnostics.append(py::str(d.debug()));
    out["diagnostics"] = diagnostics;
    out["plan_text"] = py::str(result.plan.to_string());
    out["plan_mermaid"] = py::str(result.plan.to_mermaid());
    return out;
}

}  // namespace vorn::python
