// The Study class.
#include "vorn/python/bindings.hpp"

namespace vorn::python {

void bind_study(pybind11::module_&) {}

}  // namespace vorn::python
