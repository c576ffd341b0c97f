#include "vorn/python/filter_bridge.hpp"

#include <cxxabi.h>

#include <cstring>
#include <exception>

#include "vorn/python/convert.hpp"
#include "vorn/python/errors.hpp"
#include "vorn/runtime/fit_step.hpp"

namespace vorn::python {

VornError interpreter_gone() { return VornError::other("the Python interpreter is shutting down"); }

PyFilterBridge::PyFilterBridge(CapturedFilter captured, py::object object)
    : captured_(std::move(captured)), object_(std::move(object)) {}

namespace {

// Interned once, under the lock, and kept for the life of the process.
PyObject* interned(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) PyErr_Clear();
    return s;
}

// Calls `method` of `object` with `first` (already converted) and a second
// converted value; `label` names the method in the error text of an
// exception it raises.
Result<Value> call_filter(const py::object& object, PyObject* method, const char* label, const py::object& first,
                          const Value* second) {
    try {
        py::object b = py::none();
        if (second != nullptr) {
            auto converted = from_value(*second);
            if (!converted) return std::unexpected(py_err_to_vorn(converted.error()));
            b = std::move(*converted);
        }
        PyObject* args[] = {object.ptr(), first.ptr(), b.ptr()};
        PyObject* raw = PyObject_VectorcallMethod(method, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (raw == nullptr) {
            py::error_already_set e;
            return std::unexpected(VornError::other(std::string(label) + describe_py_error(e)));
        }
        py::object result = py::reinterpret_steal<py::object>(raw);
        auto out = to_value(result);
        if (!out) return std::unexpected(py_err_to_vorn(out.error()));
        return std::move(*out);
    } catch (py::error_already_set& e) {
        return std::unexpected(py_err_to_vorn(e));
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        return std::unexpected(VornError::other(e.what()));
    }
}

Result<py::object> converted(const Value& v) {
    try {
        auto a = from_value(v);
        if (!a) return std::unexpected(py_err_to_vorn(a.error()));
        return std::move(*a);
    } catch (py::error_already_set& e) {
        return std::unexpected(py_err_to_vorn(e));
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        return std::unexpected(VornError::other(e.what()));
    }
}

bool same_float(PyObject* item, double expected) {
    if (!PyFloat_CheckExact(item)) return false;
    const double d = PyFloat_AS_DOUBLE(item);
    return std::memcmp(&d, &expected, sizeof d) == 0;  // NaN is NaN, -0.0 is not 0.0
}

bool same_floats(PyObject* list, const double* values, std::size_t n) {
    if (!PyList_CheckExact(list) || static_cast<std::size_t>(PyList_GET_SIZE(list)) != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (!same_float(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i)), values[i])) return false;
    return true;
}

// Whether `obj` is still exactly what converting `t` gives: the filter's fit
// may have changed the lists it was handed.
bool still_converts_to(PyObject* obj, const Tensor& t) {
    if (t.shape.size() != 2) return same_floats(obj, t.values.data(), t.values.size());
    const std::size_t rows = t.shape[0];
    const std::size_t cols = t.shape[1];
    if (!PyList_CheckExact(obj) || static_cast<std::size_t>(PyList_GET_SIZE(obj)) != rows) return false;
    for (std::size_t r = 0; r < rows; ++r)
        if (!same_floats(PyList_GET_ITEM(obj, static_cast<Py_ssize_t>(r)), t.values.data() + r * cols, cols))
            return false;
    return true;
}

// The attribute when the object has it and it is of the type asked, else null.
// Looked up without raising: an AttributeError for every missing optional
// attribute would cost more than the rest of a meta call. `name` is interned.
py::object typed_attr(const py::object& object, PyObject* name, bool (*check)(PyObject*)) {
    PyObject* v = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int found = PyObject_GetOptionalAttr(object.ptr(), name, &v);
#else
    int found = _PyObject_LookupAttr(object.ptr(), name, &v);
#endif
    if (found <= 0) {
        PyErr_Clear();
        return {};
    }
    py::object attr = py::reinterpret_steal<py::object>(v);
    return check(v) ? attr : py::object();
}

bool is_bool(PyObject* o) { return PyBool_Check(o); }
bool is_str(PyObject* o) { return PyUnicode_Check(o); }

std::string str_of(const py::object& s) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return {};
    }
    return {utf8, static_cast<std::size_t>(size)};
}

}  // namespace

Result<Value> PyFilterBridge::fit(const Value& x, const Value* y) {
    static const Value kNone = Value::empty();
    GilGuard lock;  // also guards the first interning
    if (!lock.ok()) return std::unexpected(interpreter_gone());
    static PyObject* const kFit = interned("fit");
    fitted_input_.reset();
    VORN_TRY(py::object a, converted(x));
    Result<Value> state = call_filter(object_.get(), kFit, "Python fit() error: ", a, y != nullptr ? y : &kNone);
    // A large input is converted once per fit step: its forward may take
    // these lists again (a tensor only: JSON documents are small and nested).
    if (state && x.is_tensor() && FitStep::current() != 0) fitted_input_.emplace(FitStep::current(), &x, std::move(a));
    return state;
}

Result<Value> PyFilterBridge::forward(const Value& x, const Value& state) {
    GilGuard lock;
    if (!lock.ok()) return std::unexpected(interpreter_gone());
    static PyObject* const kForward = interned("forward");
    py::object a;
    if (fitted_input_ && fitted_input_->step == FitStep::current() && fitted_input_->input == &x && x.is_tensor() &&
        still_converts_to(fitted_input_->lists.get().ptr(), x.as_tensor())) {
        a = fitted_input_->lists.get();
    }
    fitted_input_.reset();
    if (!a) {
        VORN_TRY(a, converted(x));
    }
    return call_filter(object_.get(), kForward, "Python forward() error: ", a, &state);
}

FilterMeta PyFilterBridge::meta() const {
    FilterMeta m;
    m.name = captured_.class_name;
    m.cacheable = true;
    m.differentiable = false;
    m.kind = FilterKind::Trainable;
    m.stream_mode = StreamMode::independent();
    GilGuard lock;
    if (!lock.ok()) return m;
    static PyObject* const kCacheable = interned("_cacheable");
    static PyObject* const kDifferentiable = interned("_differentiable");
    static PyObject* const kKind = interned("_kind");
    static PyObject* const kStreamMode = interned("_stream_mode");
    const py::object& o = object_.get();
    if (py::object v = typed_attr(o, kCacheable, is_bool)) m.cacheable = v.ptr() == Py_True;
    if (py::object v = typed_attr(o, kDifferentiable, is_bool)) m.differentiable = v.ptr() == Py_True;
    if (py::object v = typed_attr(o, kKind, is_str)) {
        m.kind = str_of(v) == "stateless" ? FilterKind::Stateless : FilterKind::Trainable;
    }
    if (py::object v = typed_attr(o, kStreamMode, is_str)) {
        std::string mode = str_of(v);
        if (mode == "barrier") {
            m.stream_mode = StreamMode::barrier();
        } else if (mode == "evolving") {
            m.stream_mode = StreamMode::evolving(100);
        }
    }
    return m;
}

}  // namespace vorn::python
