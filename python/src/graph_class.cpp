// The Graph class: its methods, slots, signatures and docstrings.
#include <string>

#include "vorn/client/stream_client.hpp"
#include "vorn/python/args.hpp"
#include "vorn/python/bindings.hpp"
#include "vorn/python/doc.hpp"
#include "vorn/python/py_graph.hpp"

namespace vorn::python {

namespace {

// The id is settled by unique_id in graph_node, and an explicit id goes through it too: a second
// "scaler" comes back as scaler_2, so edges must be drawn with the returned id. An automatic id is
// the class name in snake case, MyFilter giving my_filter. In the binding, target follows *args,
// so Python takes it by keyword only.
constexpr const char* kNodeDoc =
    "Add a filter node. Returns the node id.\n"
    "\n"
    "Usage:\n"
    "    g.node(MyFilter())                           # auto-named\n"
    "    g.node(\"scaler\", MyFilter())                 # explicit id\n"
    "    g.node(MyFilter(), target=\"gpu\")             # route to gpu worker\n"
    "    g.node(\"model\", MyFilter(), target=\"local\")  # force local execution";

// batch_size is checked even when the fit runs locally and then leaves it unused, so a bad value
// fails on either path. goes_remote makes the choice between the two.
constexpr const char* kFitDoc =
    "Fit all trainable filters in topological order.\n"
    "\n"
    "If `batch_size` is set, the input is split into batches and each batch\n"
    "is processed through the entire pipeline (encoder \u2192 classifier) before\n"
    "moving to the next. Only a worker does this, for a chain: each trainable\n"
    "filter is fitted again on every batch, and its state is what its fit\n"
    "returned for the last one. A local fit ignores `batch_size`.\n"
    "\n"
    "If workers are registered and no node forces local, training is\n"
    "dispatched to a remote worker.";

// The routing test comes before the stream flag, so stream=True and chunk_size have an effect only
// with a worker registered and no node forced local.
constexpr const char* kForwardDoc =
    "Forward data through the compiled graph (inference mode).\n"
    "\n"
    "Routing:\n"
    "- stream=True \u2192 chunks sent via WS Binary to StreamExecutor on worker\n"
    "- No workers \u2192 local execution\n"
    "- Workers + all nodes non-local \u2192 entire plan dispatched to worker\n"
    "- Workers + mixed (some local) \u2192 local execution with remote fallback";

// Each registration has its own thread, so registering one callback twice delivers events to it
// twice. An exception in the callback is cleared and costs only that event, whereas a callback so
// slow that the bus loses events for it ends its registration.
constexpr const char* kOnEventDoc =
    "Register a Python callback to receive events during execution.\n"
    "\n"
    "The callback is called with a dict for each event. Events are\n"
    "delivered in a background thread; the callback must be thread-safe.\n"
    "\n"
    "Usage:\n"
    "```python\n"
    "def on_event(event):\n"
    "    print(event[\"event_type\"], event.get(\"node_id\", \"\"))\n"
    "\n"
    "g.on_event(on_event)\n"
    "g.fit(data)\n"
    "```";

// An empty, unfitted graph gives Graph(0 nodes, 0 edges, fitted=false); the flag is spelled as in
// C++, not as Python's False.
std::string repr(PyGraph& g) {
    SharedBorrow borrow(g.borrow);
    return "Graph(" + std::to_string(g.graph.nodes.size()) + " nodes, " + std::to_string(g.graph.edges.size()) +
           " edges, fitted=" + (g.fitted ? "true" : "false") + ")";
}

// Bound both as to_text and as __str__, so print(g) shows the tree while repr(g) keeps to the
// short form above.
std::string to_text(PyGraph& g) {
    SharedBorrow borrow(g.borrow);
    return g.graph.to_text();
}

}  // namespace

// The bindings form one chained statement, so the strings made by doc() live until its end, and
// pybind11 copies each docstring. The chunk_size shown in forward's signature is built from the
// same constant as the real default, so the two cannot drift apart.
void bind_graph(py::module_& m) {
    py::class_<PyGraph>(m, "Graph", doc("Graph()").c_str())
        .def(py::init<>())
        .def("node", &graph_node, py::arg("target") = py::none(),
             doc("node($self, *args, target=None)", kNodeDoc).c_str())
        .def("edge", &graph_edge, py::arg("source"), py::arg("target"),
             doc("edge($self, source, target)", "Connect two nodes with a data edge.").c_str())
        .def("connect", &graph_edge, py::arg("source"), py::arg("target"),
             doc("connect($self, source, target)", "Alias for edge().").c_str())
        .def("fit", &graph_fit, py::arg("x"), py::arg("y") = py::none(), py::arg("batch_size") = py::none(),
             doc("fit($self, x, y=None, batch_size=None)", kFitDoc).c_str())
        .def("forward", &graph_forward, py::arg("x"), py::arg("stream") = false, py::arg("chunk_size") = client::kDefaultChunkSize,
             doc("forward($self, x, stream=False, chunk_size=" + std::to_string(client::kDefaultChunkSize) + ")",
                 kForwardDoc)
                 .c_str())
        .def("run", &graph_run,
             doc("run($self)", "Compile and execute, returning all node outputs as a dict.").c_str())
        .def("compile", &graph_compile, py::arg("mode") = "inference",
             doc("compile($self, mode=\"inference\")", "Compile the graph and return diagnostic information.").c_str())
        .def(
            "to_mermaid",
            [](PyGraph& g) {
                SharedBorrow borrow(g.borrow);
                return g.graph.to_mermaid();
            },
            doc("to_mermaid($self)", "Render the graph as a Mermaid diagram string.").c_str())
        .def(
            "to_graphviz",
            [](PyGraph& g) {
                SharedBorrow borrow(g.borrow);
                return g.graph.to_graphviz();
            },
            doc("to_graphviz($self)", "Render the graph as a Graphviz DOT string.").c_str())
        .def("to_text", &to_text, doc("to_text($self)", "Render the graph as an ASCII text tree.").c_str())
        .def("on_event", &graph_on_event, py::arg("callback"), doc("on_event($self, callback)", kOnEventDoc).c_str())
        .def(
            "filter_source",
            [](PyGraph& g, py::handle node_id) -> py::object {
                SharedBorrow borrow(g.borrow);
                std::string id = arg_str(node_id, "node_id");
                auto it = g.sources.find(id);
                // None stands for an id without an entry. graph_node stores an entry for the nodes
                // it adds, with an empty string when the source could not be read, so such a node
                // yields an empty str instead.
                if (it == g.sources.end()) return py::none();
                return py::str(it->second);
            },
            py::arg("node_id"),
            doc("filter_source($self, node_id)",
                "Get the full module source code for a filter node (for Brix agent introspection).\n"
                "Returns None if the node has no captured source.")
                .c_str())
        .def(
            "filter_sources_dict",
            [](PyGraph& g) {
                SharedBorrow borrow(g.borrow);
                py::dict out;
                for (const auto& [id, source] : g.sources) out[py::str(id)] = py::str(source);
                return out;
            },
            doc("filter_sources_dict($self)", "Get all filter sources as a dict: {node_id: source_code}.").c_str())
        .def("__len__",
             [](PyGraph& g) {
                 SharedBorrow borrow(g.borrow);
                 // Python falls back on __len__ for truth when a class has no __bool__, and none
                 // is bound here: a graph without nodes is false in an if.
                 return g.graph.nodes.size();
             })
        .def("__repr__", &repr)
        .def("__str__", &to_text);
}

}  // namespace vorn::python
