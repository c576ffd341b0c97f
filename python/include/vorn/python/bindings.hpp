// Registration of the module's classes; each lives in its own file.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::python {

void bind_graph(pybind11::module_& m);
void bind_study(pybind11::module_& m);
void bind_worker(pybind11::module_& m);
// Adds the Graph methods for remote work (workers, coordinator, data store)
// to the Graph class already bound on `m`.
void bind_graph_remote(pybind11::module_& m);

}  // namespace vorn::python
