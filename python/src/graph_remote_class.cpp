// The Graph methods for remote work, added to the class that graph_class.cpp
// binds: their signatures and docstrings.
#include "vorn/python/bindings.hpp"
#include "vorn/python/doc.hpp"
#include "vorn/python/graph_remote.hpp"
#include "vorn/python/self_arg.hpp"

namespace vorn::python {

namespace {

// Adds the remote-work methods to a Python class that already exists on the module. Each lambda
// takes its arguments as plain handles, turns self into the C++ graph and forwards to a graph_*
// function, so a wrong argument type is not caught by overload matching here. Omitted optional
// arguments arrive there as None. The class must be bound under the name Graph before this binding
// runs.
constexpr const char* kAddWorkerDoc =
    "Register a remote worker for direct connection (mode B).\n"
    "\n"
    "Usage:\n"
    "    g.add_worker(\"ws://gpu-server:8080\", token=\"secret\", tags=[\"gpu\"])";

// The local store needs path and ignores the other options; s3 needs bucket and endpoint, and
// reads AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY when the keys are omitted.
constexpr const char* kSetDataStoreDoc =
    "Configure a DataStore for persistent data transport (opt-in).\n"
    "\n"
    "When set, large payloads are uploaded to the store and workers read\n"
    "via DataRef instead of receiving data inline or via HTTP upload.\n"
    "\n"
    "Usage:\n"
    "    g.set_data_store(\"local\", path=\"/data/vorn\")\n"
    "    g.set_data_store(\"s3\", bucket=\"my-lab\", prefix=\"exp/\",\n"
    "                     endpoint=\"s3.amazonaws.com\",\n"
    "                     access_key=\"...\", secret_key=\"...\")";

constexpr const char* kSetCoordinatorDoc =
    "Set a coordinator for auto-discovery (mode C).\n"
    "\n"
    "Usage:\n"
    "    g.set_coordinator(\"http://coordinator:9090\", token=\"secret\")";

constexpr const char* kWorkersDoc =
    "List known workers (from add_worker or coordinator).\n"
    "\n"
    "Returns a list of dicts with worker info.";

// There is no token argument: the token is looked up among the graph's workers by the exact
// address text.
constexpr const char* kShutdownWorkerDoc =
    "Shutdown a specific worker by address.\n"
    "\n"
    "Usage:\n"
    "    g.shutdown_worker(\"ws://gpu-server:8080\")\n"
    "    g.shutdown_worker(\"ws://gpu-server:8080\", reason=\"maintenance\")";

constexpr const char* kShutdownWorkersDoc =
    "Shutdown all registered workers.\n"
    "\n"
    "Usage:\n"
    "    g.shutdown_workers()\n"
    "    g.shutdown_workers(reason=\"end of experiment\")";

// Yields a reference into the Python object, not a copy, so changes made through it stay on the
// caller's graph.
PyGraph& graph_of(py::handle self) { return self_of<PyGraph>(self, "Graph"); }

}  // namespace

void bind_graph_remote(py::module_& m) {
    // Wraps the existing class object so that more methods can be added; declaring PyGraph as a
    // class again would fail. The cast checks nothing, so the attribute must really be PyGraph's
    // class.
    auto cls = py::reinterpret_borrow<py::class_<PyGraph>>(m.attr("Graph"));
    // The signature text given to doc repeats the py::arg names and defaults by hand, so change
    // both together. The c_str() pointers come from temporaries, which is enough because pybind11
    // copies the docstring during def.
    cls.def(
           "add_worker",
           [](py::handle self, py::handle address, py::handle token, py::handle tags) {
               graph_add_worker(graph_of(self), address, token, tags);
           }, py::arg("address"), py::arg("token") = py::none(),
            py::arg("tags") = py::none(), doc("add_worker($self, address, token=None, tags=None)", kAddWorkerDoc).c_str())
        .def(
            "set_data_store",
            [](py::handle self, py::handle store_type, py::handle path, py::handle bucket, py::handle prefix,
               py::handle endpoint, py::handle access_key, py::handle secret_key, py::handle cache_dir) {
                // All these handles have one type, so swapping two, such as access_key and
                // secret_key, would still compile; keep the order of the declaration.
                graph_set_data_store(graph_of(self), store_type, path, bucket, prefix, endpoint, access_key,
                                     secret_key, cache_dir);
            }, py::arg("store_type"), py::arg("path") = py::none(),
             py::arg("bucket") = py::none(), py::arg("prefix") = py::none(), py::arg("endpoint") = py::none(),
             py::arg("access_key") = py::none(), py::arg("secret_key") = py::none(), py::arg("cache_dir") = py::none(),
             doc("set_data_store($self, store_type, path=None, bucket=None, prefix=None, endpoint=None, "
                 "access_key=None, secret_key=None, cache_dir=None)",
                 kSetDataStoreDoc)
                 .c_str())
        .def(
            "shutdown_worker",
            [](py::handle self, py::handle address, py::handle reason) {
                // A reason left as None is sent as an empty string.
                graph_shutdown_worker(graph_of(self), address, reason);
            },
            py::arg("address"), py::arg("reason") = py::none(),
            doc("shutdown_worker($self, address, reason=None)", kShutdownWorkerDoc).c_str())
        .def(
            "shutdown_workers", [](py::handle self, py::handle reason) { graph_shutdown_workers(graph_of(self), reason); },
            py::arg("reason") = py::none(), doc("shutdown_workers($self, reason=None)", kShutdownWorkersDoc).c_str())
        .def(
            "set_coordinator",
            [](py::handle self, py::handle url, py::handle token) { graph_set_coordinator(graph_of(self), url, token); }, py::arg("url"), py::arg("token") = py::none(),
             doc("set_coordinator($self, url, token=None)", kSetCoordinatorDoc).c_str())
        .def(
            "workers", [](py::handle self) { return graph_workers(graph_of(self)); }, doc("workers($self)", kWorkersDoc).c_str());
}

}  // namespace vorn::python
