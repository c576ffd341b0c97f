/*
 * Turns a trial's sampled parameters into a Python dict keyed by parameter name, picking the
 * Python type from each JSON value's kind.
 */
#include "vorn/python/trial_params.hpp"

#include "vorn/wire/json_writer.hpp"

namespace py = pybind11;

namespace vorn::python {

py::object param_to_py(const wire::Json& value) {
    if (value.is_bool()) return py::bool_(value.as_bool());
    // Integers become floats too: 3 reaches Python as 3.0.
    if (value.is_number()) return py::float_(value.to_f64());
    if (value.is_string()) return py::str(value.as_string());
    // Null, arrays and objects arrive as JSON text.
    return py::str(wire::to_text(value));
}

py::dict params_to_py(const TrialParams& params) {
    py::dict out;
    for (const auto& [name, value] : params) out[py::str(name)] = param_to_py(value);
    return out;
}

}  // namespace vorn::python
