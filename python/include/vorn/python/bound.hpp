// The rule every class the module binds follows: its state type derives from
// Bound. An object made without its __init__ (`Graph.__new__(Graph)`) has
// storage that was never constructed; a method, getter or slot called on it
// raises TypeError instead of touching that storage. The check lives in the
// argument conversion of every Bound type, so a new class gets it by deriving.
#pragma once

#include <type_traits>

#include <pybind11/pybind11.h>

namespace vorn::python {

struct Bound {};

}  // namespace vorn::python

namespace pybind11::detail {

template <typename T>
class type_caster<T, enable_if_t<std::is_base_of_v<vorn::python::Bound, T>>> : public type_caster_base<T> {
public:
    bool load(handle src, bool convert) {
        if (!type_caster_base<T>::load(src, convert)) return false;
        const type_info* info = get_type_info(typeid(T));
        if (info != nullptr && PyObject_TypeCheck(src.ptr(), info->type)) {
            value_and_holder vh = reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(info, false);
            if (vh && !vh.holder_constructed()) {
                throw type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                                 " object is not initialized: its __init__ was never called");
            }
        }
        return true;
    }
};

}  // namespace pybind11::detail
