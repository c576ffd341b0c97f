// The state behind one Python `Graph` object, and the Graph methods, one file
// each by concern: node registration, structure and renderings, local fit,
// local forward and run, the event callback. Every method takes the object's
// borrow (shared or exclusive) for its whole call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "vorn/core/graph.hpp"
#include "vorn/core/store/data_store.hpp"
#include "vorn/client/worker_entry.hpp"
#include "vorn/python/worker_registry.hpp"
#include "vorn/runtime/event_bus.hpp"
#include "vorn/runtime/filter_library.hpp"
#include "vorn/runtime/memory_cache.hpp"
#include "vorn/python/borrow.hpp"
#include "vorn/python/bound.hpp"
#include "vorn/python/interrupt.hpp"
#include "vorn/python/prepared_run.hpp"

namespace vorn::python {

namespace py = pybind11;

struct PickledFilter {
    std::string bytes;
    std::vector<std::string> requirements;
};

struct PyGraph : Bound {
    BorrowFlag borrow;
    Graph graph;
    FilterLibrary library;
    std::shared_ptr<MemoryCache> cache = MemoryCache::make_default();
    EventBusPtr events = EventBus::make(256);
    // Remote work: registered workers, the coordinator, the store for inputs.
    std::vector<client::WorkerEntry> workers;
    std::optional<CoordinatorSetting> coordinator;
    std::shared_ptr<DataStore> data_store;
    // Filled by node(), keyed by node id, never emptied.
    std::unordered_map<std::string, PickledFilter> pickles;
    std::unordered_map<std::string, std::string> sources;
    std::unordered_map<std::string, bool> trainable;
    // Per base id, the suffix where node() resumes its search for a free id.
    std::unordered_map<std::string, std::uint64_t> next_suffix;
    bool fitted = false;
    // Where this graph's filters keep a KeyboardInterrupt or SystemExit.
    std::shared_ptr<PendingInterrupt> interrupt = std::make_shared<PendingInterrupt>();
    // The plans of the last local forward and run, kept while they hold.
    std::shared_ptr<const PreparedRun> prepared_forward;
    std::shared_ptr<const PreparedRun> prepared_run;
};

inline constexpr const char* kNotFitted = "graph must be fitted before forward";

// Raises the outcome of a plan that ran: a KeyboardInterrupt or SystemExit a
// filter raised, as itself, else the plan's error; nothing when it succeeded.
void raise_plan_failure(PyGraph& g, const Status& status);

// node($self, *args, target=None)
std::string graph_node(PyGraph& g, const py::args& args, py::handle target);
// edge/connect($self, source, target)
void graph_edge(PyGraph& g, py::handle source, py::handle target);
py::dict graph_compile(PyGraph& g, py::handle mode);
// fit($self, x, y=None, batch_size=None)
void graph_fit(PyGraph& g, py::handle x, py::handle y, py::handle batch_size);
// forward($self, x, stream=False, chunk_size=1024)
py::object graph_forward(PyGraph& g, py::handle x, py::handle stream, py::handle chunk_size);
py::dict graph_run(PyGraph& g);
void graph_on_event(PyGraph& g, py::object callback);

}  // namespace vorn::python
