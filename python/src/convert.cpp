#include "vorn/python/convert.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "vorn/python/convert_numpy.hpp"
#include "vorn/python/py_call.hpp"
#include "vorn/wire/json_reader.hpp"

namespace vorn::python {

namespace {

// The refusal; of an object read through numpy's array interface, naming its
// type, since "list, 2D list" says nothing of why a table was refused.
py::error_already_set refusal(PyTypeObject* array_like = nullptr) {
    if (array_like == nullptr) return runtime_error(kRefusalText);
    return runtime_error(std::string(kRefusalText) + " Got " + array_like->tp_name +
                         ", whose values are not all numbers.");
}

// Clears the pending error, unless it is KeyboardInterrupt or SystemExit: those
// are never taken for "not a number" and stay pending for the caller to raise.
void clear_unless_interrupt() {
    if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) && !PyErr_ExceptionMatches(PyExc_SystemExit)) PyErr_Clear();
}

// The refusal, or the interrupt left pending by clear_unless_interrupt.
py::error_already_set refusal_or_pending(PyTypeObject* array_like = nullptr) {
    return PyErr_Occurred() ? py::error_already_set() : refusal(array_like);
}

// Whether float() of the C API takes the object; its value in `out`.
bool read_number(PyObject* o, double& out) {
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    // float() of anything but an int may run its __float__ or __index__.
    double d = PyLong_CheckExact(o) ? PyLong_AsDouble(o) : call_parking_at_exit([o] { return PyFloat_AsDouble(o); });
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
    // Any other sequence than a list or tuple is read by its own iterator.
    PyObject* fast = PyList_CheckExact(seq) || PyTuple_CheckExact(seq)
                         ? PySequence_Fast(seq, "")
                         : call_parking_at_exit([seq] { return PySequence_Fast(seq, ""); });
    if (fast == nullptr) clear_unless_interrupt();
    return py::reinterpret_steal<py::object>(fast);
}

// The name of a complex number's type ("complex", or numpy's dtype name
// "complex128"), or nothing for any other object. float() of a numpy complex
// keeps only the real part: such a number is refused, never read as one.
std::optional<std::string> complex_name(PyObject* o) {
    if (PyFloat_Check(o) || PyLong_Check(o)) return std::nullopt;
    if (PyComplex_CheckExact(o)) return std::string("complex");
    if (std::optional<std::string> dtype = numpy_complex_dtype(o)) return dtype;
    if (PyComplex_Check(o)) return std::string(Py_TYPE(o)->tp_name);
    return std::nullopt;
}

// Appends the items of `fast` as numbers; false at the first item that is none
// (with TypeError pending when that item is a complex number).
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
        if (std::optional<std::string> name = complex_name(held.ptr())) {
            PyErr_SetString(PyExc_TypeError, complex_refusal(*name).c_str());
            return false;
        }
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

// `array_like`: the type of the object whose numpy.asarray `obj` is, named
// in a refusal.
PyResult<Value> sequence_to_value(PyObject* obj, bool& plain, PyTypeObject* array_like = nullptr) {
    py::object fast = items_of(obj);
    if (!fast) return std::unexpected(refusal_or_pending(array_like));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    if (n == 0) return Value::tensor({}, {0, 0});
    plain = PyList_CheckExact(obj);
    Tensor t;
    switch (try_matrix(fast.ptr(), t, plain)) {
        case Shape::Fits: return Value(std::move(t));
        // Rows of unequal length cannot be one tensor; they are no flat list of numbers either.
        case Shape::Ragged: return std::unexpected(refusal(array_like));
        case Shape::Interrupted: return std::unexpected(py::error_already_set());
        case Shape::Other: break;
    }
    plain = PyList_CheckExact(obj);
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(n));
    if (!append_numbers(fast.ptr(), values, plain)) return std::unexpected(refusal_or_pending(array_like));
    std::uint64_t len = values.size();
    return Value::tensor(std::move(values), {len});
}

// The value of numpy.asarray of an object of type `array_like`: the fast
// path's tensor, or, for items numpy cannot hand over as numbers of one kind
// (objects, complex numbers), its rows read by the general rules.
PyResult<Value> array_rows_to_value(py::object rows, PyTypeObject* array_like) {
    std::optional<Value> array = numpy_array_to_value(rows.ptr());
    if (array) {
        py_drop(std::move(rows));
        return std::move(*array);
    }
    bool plain = false;
    PyResult<Value> v = sequence_to_value(rows.ptr(), plain, array_like);
    py_drop(std::move(rows));
    return v;
}

// Where json.dumps wrote NaN, Infinity or -Infinity first, as the subscripts
// that lead there (['a'][2]) and the word it wrote; nothing when it wrote none.
// It reads what json.dumps reads: dict values in order, list and tuple items,
// floats (and their subclasses).
std::optional<std::string> first_non_finite(PyObject* o, std::string& path) {
    if (PyFloat_Check(o)) {
        const double d = PyFloat_AS_DOUBLE(o);
        if (std::isnan(d)) return std::string("NaN");
        if (std::isinf(d)) return std::string(d > 0 ? "Infinity" : "-Infinity");
        return std::nullopt;
    }
    const std::size_t mark = path.size();
    if (PyDict_Check(o)) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &key, &value)) {
            py::object k = py::reinterpret_borrow<py::object>(key);
            py::object v = py::reinterpret_borrow<py::object>(value);
            PyObject* kp = k.ptr();
            py::object r = py::reinterpret_steal<py::object>(call_parking_at_exit([kp] { return PyObject_Repr(kp); }));
            const char* text = r ? PyUnicode_AsUTF8(r.ptr()) : nullptr;
            if (text == nullptr) {
                PyErr_Clear();
                text = "?";
            }
            path += "[" + std::string(text) + "]";
            if (auto word = first_non_finite(v.ptr(), path)) return word;
            path.resize(mark);
        }
    } else if (PyList_Check(o) || PyTuple_Check(o)) {
        py::object fast = py::reinterpret_borrow<py::object>(o);
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
            py::object v = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(fast.ptr(), i));
            path += "[" + std::to_string(i) + "]";
            if (auto word = first_non_finite(v.ptr(), path)) return word;
            path.resize(mark);
        }
    }
    return std::nullopt;
}

PyResult<Value> dict_to_value(PyObject* obj) {
    py::object text;
    try {
        text = py_call(py_attr(py_import("json"), "dumps"), {obj});
    } catch (py::error_already_set& e) {
        return std::unexpected(std::move(e));
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_Check(text.ptr()) ? PyUnicode_AsUTF8AndSize(text.ptr(), &size) : nullptr;
    if (utf8 == nullptr) {
        if (PyErr_Occurred()) return std::unexpected(py::error_already_set());
        return std::unexpected(refusal());
    }
    auto doc = wire::parse_json({utf8, static_cast<std::size_t>(size)});
    if (doc) return Value::json(std::move(*doc));
    // json.dumps writes non-finite floats as words no JSON reader takes.
    std::string path;
    if (auto word = first_non_finite(obj, path)) {
        return std::unexpected(runtime_error(std::string(kNonFiniteInDict) + "the value at " + path + " is " + *word));
    }
    return std::unexpected(runtime_error(doc.error().message()));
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

std::string complex_refusal(std::string_view dtype) {
    return "complex numbers have no Value form (dtype " + std::string(dtype) +
           "): take .real, .imag or abs() first";
}

PyResult<Value> to_value(py::handle handle, bool& plain_lists) {
    plain_lists = false;
    PyObject* obj = handle.ptr();
    if (std::optional<Value> array = numpy_array_to_value(obj)) return std::move(*array);
    // An array-like's rows are those numpy gives, not what its iteration
    // gives (a DataFrame's gives its column labels).
    if (py::object rows = array_interface_rows(obj)) return array_rows_to_value(std::move(rows), Py_TYPE(obj));
    if (PyErr_Occurred()) {
        // asarray refused it (a tensor that needs its gradient, say): read as before.
        clear_unless_interrupt();
        if (PyErr_Occurred()) return std::unexpected(py::error_already_set());
    }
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
