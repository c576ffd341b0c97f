// The Worker class: serving options from Python, a one-line description of
// the machine, and serve(), which turns this process into a worker.
#include <memory>
#include <string>

#include "vorn/python/args.hpp"
#include "vorn/python/args_list.hpp"
#include "vorn/python/bindings.hpp"
#include "vorn/python/doc.hpp"
#include "vorn/python/errors.hpp"
#include "vorn/python/py_worker.hpp"
#include "vorn/python/self_arg.hpp"
#include "vorn/wire/codec.hpp"

namespace py = pybind11;

namespace vorn::python {

namespace {

constexpr const char* kWorkerDoc =
    "A Vorn worker that can be started from Python.\n"
    "\n"
    "Usage:\n"
    "    from vorn import Worker\n"
    "    w = Worker(port=8080, tags=[\"gpu\", \"training\"], token=\"secret\")\n"
    "    w.serve()  # blocks, serving requests";

constexpr const char* kSignature =
    "(port=8080, tags=None, token=None, cpus=None, memory=None, gpus=None, max_concurrent=4, worker_id=None, "
    "coordinator=None)";

std::uint16_t arg_port(py::handle obj) {
    const std::uint64_t port = arg_u64(obj, "port");
    if (port > 0xFFFF) raise_overflow_error("argument 'port': int too large for a port (at most 65535)");
    return static_cast<std::uint16_t>(port);
}

// Arguments are extracted in signature order, so the first wrong one is named.
std::unique_ptr<PyWorker> make_worker(py::handle port, py::handle tags, py::handle token, py::handle cpus,
                                      py::handle memory, py::handle gpus, py::handle max_concurrent,
                                      py::handle worker_id, py::handle coordinator) {
    WorkerOptions o;
    o.port = arg_port(port);
    o.tags = arg_opt_str_list(tags, "tags").value_or(std::vector<std::string>{});
    o.token = arg_opt_str(token, "token");
    o.cpus = arg_opt_size(cpus, "cpus");
    o.memory = arg_opt_u64(memory, "memory");
    o.gpus = arg_opt_size(gpus, "gpus");
    o.max_concurrent = arg_size(max_concurrent, "max_concurrent");
    o.worker_id = arg_opt_str(worker_id, "worker_id");
    o.coordinator = arg_opt_str(coordinator, "coordinator");
    return std::make_unique<PyWorker>(std::move(o));
}

const PyWorker& worker_of(py::handle self) { return self_of<PyWorker>(self, "Worker"); }

std::string repr(py::handle self) {
    const PyWorker& w = worker_of(self);
    SharedBorrow borrow(w.borrow);
    return worker_repr(w.options);
}

}  // namespace

std::string worker_repr(const WorkerOptions& options) {
    std::string out = "Worker(port=" + std::to_string(options.port) + ", tags=";
    wire::Codec<std::vector<std::string>>::write_debug(out, options.tags);
    out += ", auth=";
    out += options.token ? "true" : "false";
    out += ")";
    return out;
}

void bind_worker(py::module_& m) {
    py::class_<PyWorker>(m, "Worker", doc(std::string("Worker") + kSignature, kWorkerDoc).c_str())
        .def(py::init(&make_worker), doc(std::string("__init__(self, ") + (kSignature + 1)).c_str(), py::arg("port") = 8080,
             py::arg("tags") = py::none(), py::arg("token") = py::none(), py::arg("cpus") = py::none(),
             py::arg("memory") = py::none(), py::arg("gpus") = py::none(), py::arg("max_concurrent") = 4,
             py::arg("worker_id") = py::none(), py::arg("coordinator") = py::none())
        .def("__repr__", &repr);
}

}  // namespace vorn::python
