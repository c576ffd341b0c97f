// Calls from our frames into Python. Any call that may run Python code or let
// go of the interpreter lock (a Python function, an attribute with a getter,
// __float__, an import, a __del__) is a place where the exiting interpreter
// ends a daemon thread, by unwinding it. Our frames around such a call hold
// Python references, and unwinding them would release objects without the
// lock while the interpreter is torn down. So every such call is one bare C
// API call on references its caller owns, made inside call_parking_at_exit
// (gil.hpp), which parks the thread before anything is unwound; its result
// becomes an owned object only once the call has returned.
//
// These helpers are those calls; a failure throws py::error_already_set, as
// pybind11's own calls do. pybind11's calling API (obj.attr("f")(...),
// py::module_::import, py::str of an object, py::exec) keeps argument tuples
// and results in frames of its own, below any handler, so it is not used for
// anything that may run Python code: any method may be called on a daemon
// thread.
#pragma once

#include <initializer_list>
#include <utility>

#include <pybind11/pybind11.h>

#include "vorn/python/gil.hpp"

namespace vorn::python {

namespace py = pybind11;

// The new reference `call` returns (a bare C API call, made parked), or the
// Python error it left pending, thrown.
template <typename Call>
py::object parked_new_ref(Call&& call) {
    PyObject* raw = call_parking_at_exit(std::forward<Call>(call));
    if (raw == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(raw);
}

// `import module`.
py::object py_import(const char* module);
// `obj.name`.
py::object py_attr(py::handle obj, const char* name);
// `obj.name`, or a null object when the object has no such attribute or its
// lookup fails (no error is left pending). `name` is a str.
py::object py_optional_attr(py::handle obj, PyObject* name);
// `str(obj)`, `repr(obj)`.
py::object py_str(py::handle obj);
py::object py_repr(py::handle obj);

// A keyword argument of py_call.
struct Keyword {
    const char* name;
    py::handle value;
};
// `callable(*args, **keywords)`.
py::object py_call(py::handle callable, std::initializer_list<py::handle> args,
                   std::initializer_list<Keyword> keywords = {});

// Drops a reference to an object that Python code gave us: its release may
// run a __del__, which is a call into Python like any other. Needs the lock.
void py_drop(py::object obj);

}  // namespace vorn::python
