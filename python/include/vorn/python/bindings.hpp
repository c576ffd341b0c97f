// Registration of the module's classes; each lives in its own file.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::python {

void bind_graph(pybind11::module_& m);
void bind_study(pybind11::module_& m);

}  // namespace vorn::python
