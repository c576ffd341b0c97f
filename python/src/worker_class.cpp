// The Worker class: serving options from Python, a one-line description of
// the machine, and serve(), which turns this process into a worker.
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <string>
#include <string_view>

#include "vorn/client/redact.hpp"
#include "vorn/client/ws_client.hpp"
#include "vorn/host/capabilities_summary.hpp"
#include "vorn/host/detect.hpp"
#include "vorn/host/private_dir.hpp"
#include "vorn/python/args.hpp"
#include "vorn/python/args_list.hpp"
#include "vorn/python/bindings.hpp"
#include "vorn/python/doc.hpp"
#include "vorn/python/errors.hpp"
#include "vorn/python/gil.hpp"
#include "vorn/python/py_worker.hpp"
#include "vorn/python/raise_text.hpp"
#include "vorn/python/self_arg.hpp"
#include "vorn/python/stop_signals.hpp"
#include "vorn/python/worker_log.hpp"
#include "vorn/python/worker_startup.hpp"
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

// A text, not a dict: callers read it as one.
constexpr const char* kInfoDoc =
    "Get the worker info as a str: the CPUs, memory, GPUs, Pythons and tags\n"
    "detected on this machine, whatever limits or tags the worker was given.";

// The start of serve()'s error when the server fails; its cause follows.
constexpr std::string_view kServeFailed = "worker thread panicked";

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

std::string info(py::handle self) {
    const PyWorker& w = worker_of(self);
    SharedBorrow borrow(w.borrow);
    // Detected afresh, with the interpreter lock held; none of the object's options apply.
    return host::capabilities_summary(host::detect_capabilities());
}

// The serving thread's body: a failure is written to standard error and
// its cause (the token masked) handed back; nothing escapes the thread.
std::optional<std::string> serve_on_this_thread(const WorkerOptions& options, const std::string& worker_id,
                                                std::stop_token stop) {
    std::string cause;
    try {
        const Status status = run_worker(options, worker_id, std::move(stop));
        if (status) return std::nullopt;
        cause = status.error().message();
    } catch (const std::exception& e) {
        cause = e.what();
    } catch (...) {
        cause = "unknown failure";
    }
    cause = client::redact(cause, options.token);
    const std::string line = "Worker server failed: " + cause + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return cause;
}

void serve(py::handle self) {
    const PyWorker& w = worker_of(self);
    SharedBorrow borrow(w.borrow);
    const WorkerOptions options = w.options;
    // Fixed here, before anything names a directory after it.
    const std::string worker_id = startup_worker_id(options);
    if (!host::worker_id_names_directory(worker_id)) {
        raise_text(PyExc_RuntimeError, "invalid worker id: '" + worker_id + "'");
    }
    // The worker's warnings reach standard error through Python's logging.
    const PythonLogging logging(options.token);
    std::optional<std::string> failure;
    std::stop_source stop;
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    std::thread thread;
    // Taken before the server starts, so that a stop signal during its
    // start-up stops it too.
    StopSignals stop_signals(StopSignals::on_main_thread());
    try {
        thread = std::thread([&] {
            std::optional<std::string> failed = serve_on_this_thread(options, worker_id, stop.get_token());
            std::lock_guard lock(mu);
            failure = std::move(failed);
            ended = true;
            cv.notify_all();
        });
    } catch (const std::system_error&) {
        raise(runtime_error("failed to spawn thread"));
    }
    // Python runs Ctrl-C's handler only on this thread between its own
    // instructions: wake up now and then to let it run. Its exception stops
    // the server before it is raised: running plans and streams are ended
    // (their clients answered "worker shutting down"), connections dropped,
    // threads joined, all within about a second. A stop signal (SIGTERM,
    // SIGHUP) stops it the same way, and then ends the process by itself.
    for (;;) {
        {
            GilRelease unlocked;
            std::unique_lock lock(mu);
            if (cv.wait_for(lock, client::kInterruptPoll, [&] { return ended; })) break;
        }
        if (call_parking_at_exit([] { return PyErr_CheckSignals(); }) != 0) {
            py::error_already_set interrupt;
            {
                GilRelease unlocked;
                stop.request_stop();
                thread.join();
            }
            // A stop signal that came meanwhile ends the process here.
            stop_signals.release();
            raise(std::move(interrupt));
        }
        if (stop_signals.caught() != 0) {
            GilRelease unlocked;
            stop.request_stop();
            break;
        }
    }
    {
        GilRelease unlocked;
        thread.join();
    }
    stop_signals.release();
    // The caller reads why (a port in use, say), not only that it failed.
    if (failure) raise(runtime_error(std::string(kServeFailed) + ": " + *failure));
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
        .def("serve", &serve,
             doc("serve($self)", "Start the worker server (blocking). Releases the GIL so other threads can run.")
                 .c_str())
        .def("info", &info, doc("info($self)", kInfoDoc).c_str())
        .def("__repr__", &repr);
}

}  // namespace vorn::python
