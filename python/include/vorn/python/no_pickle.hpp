// The module's objects hold native state (a graph, its fitted filters, a
// server's options) that has no pickled form. Pickling or copying one raises
// TypeError "cannot pickle '<class>' object", as Python does for its own
// unpicklable objects, instead of letting the default protocol try to build
// an instance of the native base type (which ends the interpreter).
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::python {

// Installs __reduce_ex__ and __reduce__ on the class `cls`, both refusing.
void refuse_pickling(pybind11::handle cls);

}  // namespace vorn::python
