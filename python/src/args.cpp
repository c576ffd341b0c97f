/*
 * Turns Python call arguments into C++ strings, booleans and numbers, and throws a Python
 * exception naming the argument when one does not fit. Integers pass through as_index and are then
 * range-checked by the C API, whose error raise_range_error rewords. The optional forms map None
 * to no value and leave the rest to the plain forms. The interpreter lock must be held throughout.
 */
#include "vorn/python/args.hpp"

#include <limits>

#include "vorn/python/errors.hpp"
#include "vorn/python/py_call.hpp"

namespace vorn::python {

void raise_type_error(const std::string& text) { throw make_py_error(PyExc_TypeError, text); }
void raise_value_error(const std::string& text) { throw make_py_error(PyExc_ValueError, text); }
void raise_overflow_error(const std::string& text) { throw make_py_error(PyExc_OverflowError, text); }

void raise_arg_type(py::handle obj, const char* name, const char* expected) {
    raise_type_error(std::string("argument '") + name + "': expected " + expected + ", got " +
                     Py_TYPE(obj.ptr())->tp_name);
}

std::string arg_str(py::handle obj, const char* name) {
    if (!PyUnicode_Check(obj.ptr())) raise_arg_type(obj, name, "str");
    Py_ssize_t size = 0;
    // The buffer belongs to the str object, so the return copies it; passing the size keeps
    // embedded null characters. Lone surrogates have no UTF-8 form and raise UnicodeEncodeError.
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    if (utf8 == nullptr) throw py::error_already_set();
    return {utf8, static_cast<std::size_t>(size)};
}

std::optional<std::string> arg_opt_str(py::handle obj, const char* name) {
    if (obj.is_none()) return std::nullopt;
    return arg_str(obj, name);
}

bool arg_bool(py::handle obj, const char* name) {
    if (!PyBool_Check(obj.ptr())) raise_arg_type(obj, name, "bool");
    return obj.ptr() == Py_True;
}

namespace {

// The integer behind `obj` (int, or an object with __index__), or TypeError.
py::object as_index(py::handle obj, const char* name) {
    if (!PyIndex_Check(obj.ptr())) raise_arg_type(obj, name, "int");
    PyObject* o = obj.ptr();
    return parked_new_ref([o] { return PyNumber_Index(o); });
}

// Re-raises the pending conversion error with the argument's name in front.
[[noreturn]] void raise_range_error(const char* name) {
    // Takes over the pending error and clears it, so that PyObject_Str below does not run with an
    // exception set.
    py::error_already_set e;
    std::string text = std::string("argument '") + name + "': ";
    PyObject* value = e.value().ptr();
    py::object str = py::reinterpret_steal<py::object>(call_parking_at_exit([value] { return PyObject_Str(value); }));
    const char* utf8 = str ? PyUnicode_AsUTF8(str.ptr()) : nullptr;
    if (utf8 == nullptr) PyErr_Clear();
    text += utf8 != nullptr ? utf8 : "out of range";
    if (e.matches(PyExc_OverflowError)) raise_overflow_error(text);
    throw e;
}

}  // namespace

std::uint64_t arg_u64(py::handle obj, const char* name) {
    py::object index = as_index(obj, name);
    unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
    // The error value is also a valid argument, 18446744073709551615, so only a pending error
    // tells them apart. A Python -1 ends here as OverflowError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_range_error(name);
    return v;
}

std::optional<std::uint64_t> arg_opt_u64(py::handle obj, const char* name) {
    if (obj.is_none()) return std::nullopt;
    return arg_u64(obj, name);
}

std::uint64_t arg_int_size(py::handle obj, const char* name) {
    // bool is a subclass of int, so True would otherwise pass an integer check as 1.
    if (PyBool_Check(obj.ptr())) raise_arg_type(obj, name, "int");
    return arg_size(obj, name);
}

std::uint64_t require_count(std::uint64_t v, const char* name) {
    if (v == 0) raise_value_error(std::string("argument '") + name + "': expected at least 1, got 0");
    return v;
}

std::optional<std::uint64_t> arg_opt_count(py::handle obj, const char* name) {
    if (obj.is_none()) return std::nullopt;
    // None means no count was given, while an explicit 0 raises ValueError.
    return require_count(arg_int_size(obj, name), name);
}

std::int64_t arg_i64(py::handle obj, const char* name) {
    py::object index = as_index(obj, name);
    long long v = PyLong_AsLongLong(index.ptr());
    if (v == -1 && PyErr_Occurred()) raise_range_error(name);
    return v;
}

double arg_f64(py::handle obj, const char* name) {
    PyObject* o = obj.ptr();
    double v = call_parking_at_exit([o] { return PyFloat_AsDouble(o); });
    // -1.0 is also an ordinary result, so the pending error decides.
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        raise_arg_type(obj, name, "float");
    }
    return v;
}

}  // namespace vorn::python
