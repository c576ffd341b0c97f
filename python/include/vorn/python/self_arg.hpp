// The C++ object behind a method's `self`. Methods that take `self` as a
// plain handle get it here, checked: an object made by __new__ without
// __init__ has no C++ object yet, and any call on it raises TypeError
// instead of reading memory that was never constructed.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "vorn/python/args.hpp"

namespace vorn::python {

template <typename T>
T& self_of(pybind11::handle self, const char* class_name) {
    namespace py = pybind11;
    if (!py::isinstance<T>(self)) {
        raise_type_error(std::string("descriptor requires a '") + class_name + "' object, got '" +
                         Py_TYPE(self.ptr())->tp_name + "'");
    }
    auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
    py::detail::value_and_holder vh = inst->get_value_and_holder(py::detail::get_type_info(typeid(T)), false);
    if (!vh || !vh.holder_constructed() || vh.value_ptr() == nullptr) {
        raise_type_error(std::string(Py_TYPE(self.ptr())->tp_name) +
                         " object is not initialized: its __init__ was never called");
    }
    return *vh.template value_ptr<T>();
}

}  // namespace vorn::python
