// The python layer's tests run inside an interpreter this program embeds: the
// one the build was configured with (the worktree's .venv), so that its
// packages (numpy) import as they do beside the module. The interpreter starts
// before the first test; the main thread holds its lock throughout.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::python::test {

namespace py = pybind11;

// The value of a Python expression, evaluated with `numpy` imported.
py::object eval(const char* expression);

}  // namespace vorn::python::test
