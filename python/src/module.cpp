// The _vorn extension module: classes are registered here in the order
// users see them; import starts no thread.
#include <pybind11/pybind11.h>

#include "vorn/python/bindings.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_vorn, m) {
    py::options options;
    options.disable_function_signatures();
    vorn::python::bind_graph(m);
    vorn::python::bind_study(m);
    m.attr("__version__") = "0.2.5";
}
