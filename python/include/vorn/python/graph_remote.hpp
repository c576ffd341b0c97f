// The Graph methods for remote work, one file each by concern: the worker
// and coordinator registry, the data store. Each takes the graph's borrow
// for its whole call.
#pragma once

#include <pybind11/pybind11.h>

#include "vorn/protocol/serialized_filter.hpp"
#include "vorn/python/py_graph.hpp"

namespace vorn::python {

// add_worker($self, address, token=None, tags=None)
void graph_add_worker(PyGraph& g, py::handle address, py::handle token, py::handle tags);
// set_coordinator($self, url, token=None)
void graph_set_coordinator(PyGraph& g, py::handle url, py::handle token);
// workers($self): the registered workers, then what the coordinator lists.
py::list graph_workers(PyGraph& g);
// set_data_store($self, store_type, path=None, bucket=None, prefix=None,
//                endpoint=None, access_key=None, secret_key=None, cache_dir=None)
void graph_set_data_store(PyGraph& g, py::handle store_type, py::handle path, py::handle bucket, py::handle prefix,
                          py::handle endpoint, py::handle access_key, py::handle secret_key, py::handle cache_dir);
// shutdown_worker($self, address, reason=None)
void graph_shutdown_worker(PyGraph& g, py::handle address, py::handle reason);
// shutdown_workers($self, reason=None)
void graph_shutdown_workers(PyGraph& g, py::handle reason);

// One SerializedFilter per node that node() pickled, in the graph's node
// order: its pickled bytes, the state the graph's library holds for it (if
// any), its requirements, and its trainable flag (true when unknown). A node
// never pickled gets no record. Reads the graph only; no Python call.
std::vector<SerializedFilter> filter_records(const PyGraph& g);

}  // namespace vorn::python
