/*
 * Reads a Python sequence of str into a vector, item by item through arg_str, so an item of
 * another type raises TypeError under the name of the whole argument.
 */
#include "vorn/python/args_list.hpp"

#include "vorn/python/args.hpp"
#include "vorn/python/py_call.hpp"

namespace vorn::python {

std::vector<std::string> arg_str_list(py::handle obj, const char* name) {
    // A str is itself a sequence: without this check "abc" would be read as the three strings a, b
    // and c.
    if (PyUnicode_Check(obj.ptr())) raise_type_error(std::string("argument '") + name + "': Can't extract `str` to `Vec`");
    if (!PySequence_Check(obj.ptr())) raise_arg_type(obj, name, "Sequence");
    PyObject* seq = obj.ptr();
    const Py_ssize_t n = call_parking_at_exit([seq] { return PySequence_Size(seq); });
    if (n < 0) throw py::error_already_set();
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object item = parked_new_ref([seq, i] { return PySequence_GetItem(seq, i); });
        out.push_back(arg_str(item, name));
    }
    return out;
}

std::optional<std::vector<std::string>> arg_opt_str_list(py::handle obj, const char* name) {
    if (obj.is_none()) return std::nullopt;
    return arg_str_list(obj, name);
}

}  // namespace vorn::python
