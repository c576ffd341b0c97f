// Trial parameters as Python sees them: numbers always arrive as float (an
// int dimension's 4 is 4.0), strings and booleans as themselves, anything
// else as its compact JSON text. Used for the executor's argument and for
// the "params" of Study.best_trial alike.
#pragma once

#include <pybind11/pybind11.h>

#include "vorn/core/search.hpp"
#include "vorn/wire/json.hpp"

namespace vorn::python {

pybind11::object param_to_py(const wire::Json& value);
pybind11::dict params_to_py(const TrialParams& params);

}  // namespace vorn::python
