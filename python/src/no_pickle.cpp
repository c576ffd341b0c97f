#include "vorn/python/no_pickle.hpp"

#include <string>

#include "vorn/python/args.hpp"
#include "vorn/python/py_call.hpp"

namespace py = pybind11;

namespace vorn::python {

namespace {

// Python's own words for an object it cannot pickle, naming the object's
// class (a subclass by its own name).
[[noreturn]] void refuse(py::handle self) {
    const std::string name = py::str(py_attr(py::type::handle_of(self), "__name__"));
    raise_type_error("cannot pickle '" + name + "' object");
}

}  // namespace

void refuse_pickling(py::handle cls) {
    // Both hooks: pickle asks __reduce_ex__ at every protocol, copy and user
    // code may call __reduce__ directly. Neither touches the C++ object, so
    // an instance that was never initialised is refused the same way.
    py::setattr(cls, "__reduce_ex__",
                py::cpp_function([](py::handle self, py::handle) { refuse(self); }, py::name("__reduce_ex__"),
                                 py::is_method(cls), py::arg("protocol")));
    py::setattr(cls, "__reduce__",
                py::cpp_function([](py::handle self) { refuse(self); }, py::name("__reduce__"), py::is_method(cls)));
}

}  // namespace vorn::python
