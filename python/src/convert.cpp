#include "vorn/python/convert.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vorn/python/convert_numpy.hpp"
#include "vorn/wire/json_reader.hpp"

namespace vorn::python {

namespace {

py::error_already_set refusal() { return runtime_error(kRefusalText); }

// Clears the pending error, unless it is KeyboardInterrupt or SystemExit: those
// are never taken for "not a number" and stay pending for the caller to raise.
void clear_unless_interrupt() {
    if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) && !PyErr_ExceptionMatches(PyExc_SystemExit)) PyErr_Clear();
}

// The refusal, or the interrupt left pending by clear_unless_interrupt.
py::error_already_set refusal_or_pending() { return PyErr_Occurred() ? py::error_already_set() : refusal(); }

// Whether float() of the C API takes the object; its value in `out`.
bool read_number(PyObject* o, double& out) {
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    double d = PyLong_CheckExact(o) ? PyLong_AsDouble(o) : PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        clear_unless_interrupt();
        return false;
    }
    out = d;
    return true;
}

bool is_sequence(PyObject* o) { return !PyUnicode_Check(o) && PySequence_Check(o) != 0; }

// A list or tuple holding the sequence's items (the object itself when it is
// one already), or null when the items cannot be read.
py::object items_of(PyObject* seq) {
    PyObject* fast = PySequence_Fast(seq, "");
    if (fast == nullptr) clear_unless_interrupt();
    return py::reinterpret_steal<py::object>(fast);
}

// Appends the items of `fast` as numbers; false at the first item that is none.
// A __float__ or __index__ may run Python code that changes the very list being
// read: its size and items are read afresh for every item, and an item that is
// no plain float is held by a strong reference while it converts.
// `plain` is cleared at an item that is no exact float.
bool append_numbers(PyObject* fast, std::vector<double>& out, bool& plain) {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
        PyObject* item = PySequence_Fast_ITEMS(fast)[i];
        if (PyFloat_CheckExact(item)) {
            out.push_back(PyFloat_AS_DOUBLE(item));
            continue;
        }
        plain = false;
        py::object held = py::reinterpret_borrow<py::object>(item);
        double d;
        if (!read_number(held.ptr(), d)) return false;
        out.push_back(d);
    }
    return true;
}

enum class Shape { Fits, Ragged, Other, Interrupted };

// Rule 1: every item a sequence of numbers, all of one length. The lengths are
// those of the numbers actually read, so a row changed while it is read can
// never leave the values short of the shape. `plain` is cleared at a row that
// is no exact list or a number that is no exact float.
Shape try_matrix(PyObject* fast, Tensor& t, bool& plain) {
    std::size_t rows = 0;
    std::size_t cols = 0;
    bool ragged = false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_ITEMS(fast)[i]);
        if (!is_sequence(item.ptr())) return Shape::Other;
        if (!PyList_CheckExact(item.ptr())) plain = false;
        py::object row = items_of(item.ptr());
        if (!row) return PyErr_Occurred() ? Shape::Interrupted : Shape::Other;
        if (i == 0) {
            t.values.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast)) *
                             static_cast<std::size_t>(PySequence_Fast_GET_SIZE(row.ptr())));
        }
        std::size_t before = t.values.size();
        if (!append_numbers(row.ptr(), t.values, plain)) return PyErr_Occurred() ? Shape::Interrupted : Shape::Other;
        std::size_t len = t.values.size() - before;
        if (rows == 0) {
            cols = len;
        } else if (len != cols) {
            ragged = true;  // still a candidate only if every row holds numbers
        }
        ++rows;
    }
    if (ragged) return Shape::Ragged;
    t.shape = {static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(cols)};
    return Shape::Fits;
}

PyResult<Value> sequence_to_value(PyObject* obj, bool& plain) {
    py::object fast = items_of(obj);
    if (!fast) return std::unexpected(refusal_or_pending());
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    if (n == 0) return Value::tensor({}, {0, 0});
    plain = PyList_CheckExact(obj);
    Tensor t;
    switch (try_matrix(fast.ptr(), t, plain)) {
        case Shape::Fits: return Value(std::move(t));
        // Rows of unequal length cannot be one tensor; they are no flat list of numbers either.
        case Shape::Ragged: return std::unexpected(refusal());
        case Shape::Interrupted: return std::unexpected(py::error_already_set());
        case Shape::Other: break;
    }
    plain = PyList_CheckExact(obj);
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(n));
    if (!append_numbers(fast.ptr(), values, plain)) return std::unexpected(refusal_or_pending());
    std::uint64_t len = values.size();
    return Value::tensor(std::move(values), {len});
}

PyResult<Value> json_text_to_value(std::string_view text) {
    auto doc = wire::parse_json(text);
    if (!doc) return std::unexpected(runtime_error(doc.error().message()));
    return Value::json(std::move(*doc));
}

PyResult<Value> dict_to_value(PyObject* obj) {
    py::object text;
    try {
        text = py::module_::import("json").attr("dumps")(py::handle(obj));
    } catch (py::error_already_set& e) {
        return std::unexpected(std::move(e));
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_Check(text.ptr()) ? PyUnicode_AsUTF8AndSize(text.ptr(), &size) : nullptr;
    if (utf8 == nullptr) {
        if (PyErr_Occurred()) return std::unexpected(py::error_already_set());
        return std::unexpected(refusal());
    }
    return json_text_to_value({utf8, static_cast<std::size_t>(size)});
}

PyResult<Value> str_to_value(PyObject* obj) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (utf8 == nullptr) {
        PyErr_Clear();  // lone surrogates: no JSON text
        return std::unexpected(refusal());
    }
    auto doc = wire::parse_json({utf8, static_cast<std::size_t>(size)});
    if (!doc) return std::unexpected(refusal());
    return Value::json(std::move(*doc));
}

py::object checked(PyObject* o) {
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

py::list new_list(std::size_t n) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (list == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

py::list float_list(const double* values, std::size_t n) {
    py::list out = new_list(n);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* f = PyFloat_FromDouble(values[i]);
        if (f == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), f);
    }
    return out;
}

py::object tensor_to_py(const Tensor& t) {
    if (t.shape.size() != 2) return float_list(t.values.data(), t.values.size());
    std::uint64_t rows = t.shape[0];
    std::uint64_t cols = t.shape[1];
    if ((cols != 0 && rows > std::numeric_limits<std::uint64_t>::max() / cols) || rows * cols != t.values.size()) {
        throw runtime_error("tensor of shape [" + std::to_string(rows) + ", " + std::to_string(cols) + "] holds " +
                            std::to_string(t.values.size()) + " values");
    }
    py::list out = new_list(rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
        py::list row = float_list(t.values.data() + r * cols, cols);
        // A row holds floats only, so it can be in no reference cycle until
        // someone puts a container into it. Left tracked, a large matrix's
        // rows would make the next collections walk every one of its values
        // (and soon the full collections too) for nothing.
        PyObject_GC_UnTrack(row.ptr());
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(r), row.release().ptr());
    }
    return out;
}

}  // namespace

PyResult<Value> to_value(py::handle handle, bool& plain_lists) {
    plain_lists = false;
    PyObject* obj = handle.ptr();
    if (std::optional<Value> array = numpy_array_to_value(obj)) return std::move(*array);
    if (is_sequence(obj)) {
        PyResult<Value> v = sequence_to_value(obj, plain_lists);
        if (!v || v->as_tensor().values.empty()) plain_lists = false;
        return v;
    }
    if (PyDict_Check(obj)) return dict_to_value(obj);
    if (PyUnicode_Check(obj)) return str_to_value(obj);
    return std::unexpected(refusal());
}

PyResult<Value> to_value(py::handle handle) {
    bool plain_lists = false;
    return to_value(handle, plain_lists);
}

py::object json_to_py(const wire::Json& doc) {
    switch (doc.kind()) {
        case wire::Json::Kind::Null: return py::none();
        case wire::Json::Kind::Bool: return py::bool_(doc.as_bool());
        case wire::Json::Kind::Unsigned: return checked(PyLong_FromUnsignedLongLong(doc.as_unsigned()));
        case wire::Json::Kind::Negative: return checked(PyLong_FromLongLong(doc.as_negative()));
        case wire::Json::Kind::Float:
            // The compact text writes a non-finite float as null.
            if (!std::isfinite(doc.as_float())) return py::none();
            return checked(PyFloat_FromDouble(doc.as_float()));
        case wire::Json::Kind::String: {
            const std::string& s = doc.as_string();
            return checked(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
        }
        case wire::Json::Kind::Array: {
            const wire::JsonArray& a = doc.as_array();
            py::list out = new_list(a.size());
            for (std::size_t i = 0; i < a.size(); ++i) {
                PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), json_to_py(a[i]).release().ptr());
            }
            return out;
        }
        case wire::Json::Kind::Object: {
            py::dict out;
            for (const auto& [key, value] : doc.as_object()) {
                py::object k = checked(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "strict"));
                if (PyDict_SetItem(out.ptr(), k.ptr(), json_to_py(value).ptr()) != 0) throw py::error_already_set();
            }
            return out;
        }
    }
    return py::none();
}

PyResult<py::object> from_value(const Value& v) {
    try {
        switch (v.kind()) {
            case Value::Kind::Tensor: return tensor_to_py(v.as_tensor());
            case Value::Kind::Json: return json_to_py(v.as_json());
            case Value::Kind::Bytes: {
                const Bytes& b = v.as_bytes();
                return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                                         static_cast<Py_ssize_t>(b.size())));
            }
            case Value::Kind::Empty: return py::object(py::none());
        }
    } catch (py::error_already_set& e) {
        return std::unexpected(std::move(e));
    }
    return py::object(py::none());
}

}  // namespace vorn::python
