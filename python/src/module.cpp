// The _vorn extension module: classes are registered here in the order
// users see them; import starts no thread. The interpreter gate's exit hook
// keeps our threads out of Python once the interpreter begins to exit.
#include <pybind11/pybind11.h>

#include "vorn/python/bindings.hpp"
#include "vorn/python/gil.hpp"
#include "vorn/python/no_pickle.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_vorn, m) {
    py::options options;
    options.disable_function_signatures();
    vorn::python::bind_graph(m);
    vorn::python::bind_graph_remote(m);
    vorn::python::bind_study(m);
    vorn::python::bind_worker(m);
    for (const char* name : {"Graph", "Study", "Worker"}) vorn::python::refuse_pickling(m.attr(name));
    m.attr("__version__") = "0.2.5";
    vorn::python::InterpreterGate::install(m);
}
