// The Graph class.
#include "vorn/python/bindings.hpp"

namespace vorn::python {

void bind_graph(pybind11::module_&) {}

}  // namespace vorn::python
