#include "python/embedded_python.hpp"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cstdio>
#include <cstdlib>

namespace vorn::python::test {
namespace {

void start_or_die(PyStatus status, const char* what) {
    if (!PyStatus_Exception(status)) return;
    std::fprintf(stderr, "%s: %s\n", what, status.err_msg != nullptr ? status.err_msg : "failed");
    std::_Exit(1);
}

// The interpreter is never finalized: it lives as long as the process, as in
// a program that embeds it for its whole life. Finalizing frees less than it
// holds, and the sanitizer build's leak checker would report the rest.
class EmbeddedPython : public ::testing::Environment {
public:
    void SetUp() override {
        // Every object its own malloc block: the leak checker of the
        // sanitizer build then sees the references between them, which it
        // cannot in the interpreter's own arenas.
        PyPreConfig pre;
        PyPreConfig_InitPythonConfig(&pre);
        pre.allocator = PYMEM_ALLOCATOR_MALLOC;
        start_or_die(Py_PreInitialize(&pre), "Python pre-initialization");

        PyConfig config;
        PyConfig_InitPythonConfig(&config);
        config.parse_argv = 0;
        config.install_signal_handlers = 0;
#ifdef VORN_TEST_PYTHON
        // Started as that program, the interpreter finds its venv (the
        // pyvenv.cfg beside it) and the venv's site-packages.
        start_or_die(PyConfig_SetBytesString(&config, &config.program_name, VORN_TEST_PYTHON), "Python program name");
#endif
        py::initialize_interpreter(&config, 0, nullptr, false);
    }
};

[[maybe_unused]] ::testing::Environment* const embedded_python =
    ::testing::AddGlobalTestEnvironment(new EmbeddedPython);

}  // namespace

py::object eval(const char* expression) {
    py::dict scope;
    scope["numpy"] = py::module_::import("numpy");
    return py::eval(expression, scope);
}

}  // namespace vorn::python::test
