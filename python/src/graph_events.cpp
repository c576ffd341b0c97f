// Graph.on_event: each registration is a receiver of the graph's event bus, a
// thread of its own and a strong reference to the callback. The thread waits
// for events without the interpreter lock and takes it to call the callback
// with the event's JSON object as a dict. It ends when the bus closes (the
// graph is gone) or when it fell so far behind that it lost events; an end
// other than the graph's is logged at error level on the "vorn" logger.
#include <cxxabi.h>

#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "vorn/python/errors.hpp"
#include "vorn/python/gil.hpp"
#include "vorn/python/py_call.hpp"
#include "vorn/python/py_graph.hpp"
#include "vorn/python/worker_log.hpp"
#include "vorn/runtime/event_json.hpp"

namespace vorn::python {

namespace {

// Delivers one event; returns false when the interpreter can no longer be entered.
bool deliver(const Event& event, const SharedObject& callback) {
    std::string text = event_to_json_text(event);
    GilGuard lock;
    if (!lock.ok()) return false;
    try {
        py::object dict = py_call(py_attr(py_import("json"), "loads"), {py::str(text)});
        PyObject* fn = callback.get().ptr();
        PyObject* arg = dict.ptr();
        PyObject* answer = call_parking_at_exit([fn, arg] { return PyObject_CallOneArg(fn, arg); });
        // A failing callback (or a non-callable one) loses only this event.
        if (answer == nullptr) PyErr_Clear();
        py_drop(py::reinterpret_steal<py::object>(answer));
        py_drop(std::move(dict));
    } catch (py::error_already_set&) {
        // An event json cannot read is skipped.
    }
    return true;
}

// A registration that ends while its graph lives would otherwise leave its
// callback waiting for events that never come, without a word.
void log_ended(const std::string& why) {
    GilGuard lock;
    if (!lock.ok()) return;
    log_on_vorn(kErrorLevel, "Event callback registration ended: " + why);
}

void delivery_loop(Subscription sub, std::shared_ptr<SharedObject> callback) {
    try {
        for (;;) {
            RecvResult r = sub.recv();
            if (const auto* lagged = std::get_if<RecvLagged>(&r)) {
                log_ended("it fell behind and lost " + std::to_string(lagged->missed) + " events");
                break;
            }
            const Event* event = std::get_if<Event>(&r);
            if (event == nullptr) break;  // closed: the graph is gone
            if (!deliver(*event, *callback)) break;
        }
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        // Nothing may escape a thread; the registration ends.
        log_ended(e.what());
    } catch (...) {
        log_ended("unknown error");
    }
    callback->reset();
}

}  // namespace

void graph_on_event(PyGraph& g, py::object callback) {
    SharedBorrow borrow(g.borrow);
    auto held = std::make_shared<SharedObject>(std::move(callback));
    Subscription sub = g.events->subscribe();
    try {
        std::thread(delivery_loop, std::move(sub), held).detach();
    } catch (const std::system_error&) {
        raise(runtime_error("failed to spawn thread"));
    }
}

}  // namespace vorn::python
