// Graph.add_worker, set_coordinator and workers. The coordinator is asked
// for its list with the interpreter lock held (callers rely on the call being
// one step): whatever goes wrong on that side only leaves its entries out.
#include <algorithm>
#include <string>

#include "vorn/client/http_transfers.hpp"
#include "vorn/client/worker_entry.hpp"
#include "vorn/python/args.hpp"
#include "vorn/python/args_list.hpp"
#include "vorn/python/graph_remote.hpp"
#include "vorn/python/py_call.hpp"

namespace vorn::python {

// "ws://host:port/" names the worker that "ws://host:port" names: a worker
// registered under one spelling and added again under another that differs
// only by the slashes that end it stays one entry (the first, as given), or
// it would be shut down twice. The same address given again is a second
// entry, as callers have always been able to rely on.
void graph_add_worker(PyGraph& g, py::handle address, py::handle token, py::handle tags) {
    ExclusiveBorrow borrow(g.borrow);
    client::WorkerEntry entry;
    entry.address = arg_str(address, "address");
    entry.token = arg_opt_str(token, "token");
    entry.tags = arg_opt_str_list(tags, "tags").value_or(std::vector<std::string>{});
    const bool known = std::ranges::any_of(g.workers, [&](const client::WorkerEntry& w) {
        return w.address != entry.address && client::worker_base(w.address) == client::worker_base(entry.address);
    });
    if (!known) g.workers.push_back(std::move(entry));
}

void graph_set_coordinator(PyGraph& g, py::handle url, py::handle token) {
    ExclusiveBorrow borrow(g.borrow);
    CoordinatorSetting setting{arg_str(url, "url"), arg_opt_str(token, "token")};
    g.coordinator = std::move(setting);
}

namespace {

// The coordinator's list as Python objects, or nothing when it cannot be had.
py::object coordinator_list(const CoordinatorSetting& coordinator) {
    // Any status: a coordinator may list workers beside an error code.
    std::optional<std::string> body = client::fetch_worker_list(coordinator.url, coordinator.token);
    if (!body) return py::none();
    py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(body->data(), static_cast<Py_ssize_t>(body->size()), "replace"));
    if (!text) throw py::error_already_set();
    py::object loads = py_attr(py_import("json"), "loads");
    try {
        return py_call(loads, {text});
    } catch (py::error_already_set&) {
        return py::none();
    }
}

}  // namespace

py::list graph_workers(PyGraph& g) {
    SharedBorrow borrow(g.borrow);
    py::list out;
    for (const client::WorkerEntry& w : g.workers) {
        py::dict d;
        d["address"] = py::str(w.address);
        py::list tags;
        for (const std::string& t : w.tags) tags.append(py::str(t));
        d["tags"] = tags;
        d["source"] = py::str("direct");
        out.append(d);
    }
    if (g.coordinator) {
        py::object listed = coordinator_list(*g.coordinator);
        if (PyList_Check(listed.ptr())) {
            for (py::handle item : listed) out.append(item);
        }
    }
    return out;
}

}  // namespace vorn::python
