#include "vorn/python/convert_numpy.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/python/py_call.hpp"

namespace vorn::python {

namespace py = pybind11;

namespace {

// An attribute of numpy's ("ndarray", "asarray"), found in sys.modules once
// numpy has been imported by someone (no array or numpy scalar can exist
// before that), or null. The caller keeps it for the life of the process.
PyObject* numpy_attr(const char* attr) {
    PyObject* name = PyUnicode_FromString("numpy");
    // A module still being imported is waited for, in Python code.
    PyObject* numpy = name != nullptr ? call_parking_at_exit([name] { return PyImport_GetModule(name); }) : nullptr;
    Py_XDECREF(name);
    if (numpy == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* value = call_parking_at_exit([numpy, attr] { return PyObject_GetAttrString(numpy, attr); });
    Py_DECREF(numpy);
    if (value == nullptr) PyErr_Clear();
    return value;  // the reference is kept
}

// A class of numpy's ("ndarray", "complexfloating"), as numpy_attr finds it.
PyTypeObject* numpy_class(const char* attr) {
    PyObject* cls = numpy_attr(attr);
    if (cls != nullptr && !PyType_Check(cls)) Py_CLEAR(cls);
    return reinterpret_cast<PyTypeObject*>(cls);
}

PyTypeObject* ndarray_type() {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) type = numpy_class("ndarray");
    return type;
}

PyTypeObject* complexfloating_type() {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) type = numpy_class("complexfloating");
    return type;
}

PyObject* asarray_function() {
    static PyObject* function = nullptr;
    if (function == nullptr) function = numpy_attr("asarray");
    return function;
}

// Whether the type offers one of the ways numpy.asarray reads an object as
// the array it stands for. Looked up on the type: an instance's __getattr__
// (a proxy's, a mock's) claims no interface it does not have.
bool offers_array_interface(PyTypeObject* type) {
    static PyObject* const kNames[] = {PyUnicode_InternFromString("__array__"),
                                       PyUnicode_InternFromString("__array_interface__"),
                                       PyUnicode_InternFromString("__array_struct__")};
    PyObject* t = reinterpret_cast<PyObject*>(type);
    for (PyObject* name : kNames) {
        if (name == nullptr) {
            PyErr_Clear();
            return false;
        }
        if (py_optional_attr(t, name)) return true;
    }
    return false;
}

// The number of dimensions of an ndarray, or -1.
long ndim_of(PyObject* array) {
    static PyObject* const kNdim = PyUnicode_InternFromString("ndim");
    if (kNdim == nullptr) {
        PyErr_Clear();
        return -1;
    }
    py::object ndim = py_optional_attr(array, kNdim);
    long n = ndim && PyLong_CheckExact(ndim.ptr()) ? PyLong_AsLong(ndim.ptr()) : -1;
    if (n == -1) PyErr_Clear();
    return n;
}

// str() of the object's dtype when that dtype's kind is "c", else nothing.
std::optional<std::string> complex_dtype_name(PyObject* obj) {
    static PyObject* const kDtype = PyUnicode_InternFromString("dtype");
    static PyObject* const kKind = PyUnicode_InternFromString("kind");
    if (kDtype == nullptr || kKind == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    py::object dtype = py_optional_attr(obj, kDtype);
    if (!dtype) return std::nullopt;
    py::object kind = py_optional_attr(dtype, kKind);
    const char* k = kind && PyUnicode_Check(kind.ptr()) ? PyUnicode_AsUTF8(kind.ptr()) : nullptr;
    if (k == nullptr || std::string_view(k) != "c") {
        PyErr_Clear();
        return std::nullopt;
    }
    PyObject* d = dtype.ptr();
    py::object text = py::reinterpret_steal<py::object>(call_parking_at_exit([d] { return PyObject_Str(d); }));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.ptr()) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return std::string("complex");
    }
    return std::string(utf8);
}

template <typename T>
double load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<double>(v);
}

using Loader = double (*)(const char*);

double load_half(const char* p) {
    double d = PyFloat_Unpack2(p, std::endian::native == std::endian::little ? 1 : 0);
    return d;
}

double load_bool(const char* p) { return *p != 0 ? 1.0 : 0.0; }

// The element reader for a struct-module format of one native item, or null.
Loader loader_for(const char* format, Py_ssize_t itemsize) {
    std::string_view f = format != nullptr ? format : "B";
    if (!f.empty() && (f[0] == '@' || f[0] == '=' || (f[0] == '<' && std::endian::native == std::endian::little) ||
                       (f[0] == '>' && std::endian::native == std::endian::big))) {
        f.remove_prefix(1);
    }
    if (f.size() != 1) return nullptr;
    auto sized = [itemsize](Py_ssize_t n, Loader l) { return itemsize == n ? l : nullptr; };
    switch (f[0]) {
        case '?': return sized(1, load_bool);
        case 'b': return sized(1, load<std::int8_t>);
        case 'B': return sized(1, load<std::uint8_t>);
        case 'h': return sized(2, load<std::int16_t>);
        case 'H': return sized(2, load<std::uint16_t>);
        case 'i': return sized(4, load<std::int32_t>);
        case 'I': return sized(4, load<std::uint32_t>);
        case 'l':
        case 'q': return itemsize == 8 ? load<std::int64_t> : sized(4, load<std::int32_t>);
        case 'L':
        case 'Q': return itemsize == 8 ? load<std::uint64_t> : sized(4, load<std::uint32_t>);
        case 'e': return sized(2, load_half);
        case 'f': return sized(4, load<float>);
        case 'd': return sized(8, load<double>);
        case 'g': return sized(static_cast<Py_ssize_t>(sizeof(long double)), load<long double>);
        default: return nullptr;
    }
}

struct BufferView {
    Py_buffer view{};
    bool held = false;
    ~BufferView() {
        if (held) PyBuffer_Release(&view);
    }
};

}  // namespace

std::optional<std::string> numpy_complex_dtype(PyObject* obj) {
    PyTypeObject* scalar = complexfloating_type();
    PyTypeObject* array = ndarray_type();
    if ((scalar == nullptr || !PyObject_TypeCheck(obj, scalar)) && (array == nullptr || !PyObject_TypeCheck(obj, array))) {
        return std::nullopt;
    }
    return complex_dtype_name(obj);
}

std::optional<Value> numpy_array_to_value(PyObject* obj) {
    // A cheap test first, so that no other object pays for the module lookup.
    if (std::strcmp(Py_TYPE(obj)->tp_name, "numpy.ndarray") != 0) return std::nullopt;
    PyTypeObject* type = ndarray_type();
    if (type == nullptr || Py_TYPE(obj) != type) return std::nullopt;

    BufferView b;
    if (PyObject_GetBuffer(obj, &b.view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();  // e.g. datetimes, which numpy does not export
        return std::nullopt;
    }
    b.held = true;
    const Py_buffer& v = b.view;
    if (v.ndim != 1 && v.ndim != 2) return std::nullopt;
    Loader read = loader_for(v.format, v.itemsize);
    if (read == nullptr) return std::nullopt;

    const auto rows = static_cast<std::size_t>(v.shape[0]);
    const std::size_t cols = v.ndim == 2 ? static_cast<std::size_t>(v.shape[1]) : 1;
    // An empty outer sequence is the empty matrix, whatever its dimensions.
    if (rows == 0) return Value::tensor({}, {0, 0});
    // Rows without columns: nothing to read, and the copy below must not hand
    // memcpy the null data() of an empty vector.
    if (cols == 0) return Value::tensor({}, {static_cast<std::uint64_t>(rows), 0});

    std::vector<double> values(rows * cols);
    const Py_ssize_t row_stride = v.strides[0];
    const Py_ssize_t col_stride = v.ndim == 2 ? v.strides[1] : 0;
    const char* base = static_cast<const char*>(v.buf);
    const bool contiguous_doubles = read == static_cast<Loader>(load<double>) &&
                                    col_stride == static_cast<Py_ssize_t>(sizeof(double)) &&
                                    row_stride == static_cast<Py_ssize_t>(cols * sizeof(double));
    if (contiguous_doubles || (v.ndim == 1 && read == static_cast<Loader>(load<double>) &&
                               row_stride == static_cast<Py_ssize_t>(sizeof(double)))) {
        std::memcpy(values.data(), base, values.size() * sizeof(double));
    } else {
        double* out = values.data();
        for (std::size_t r = 0; r < rows; ++r) {
            const char* row = base + static_cast<Py_ssize_t>(r) * row_stride;
            for (std::size_t c = 0; c < cols; ++c) *out++ = read(row + static_cast<Py_ssize_t>(c) * col_stride);
        }
    }
    if (v.ndim == 1) return Value::tensor(std::move(values), {static_cast<std::uint64_t>(rows)});
    return Value::tensor(std::move(values), {static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(cols)});
}

py::object array_interface_rows(PyObject* obj) {
    // What the general rules read directly, or never as an array: no lookups.
    if (PyList_Check(obj) || PyTuple_Check(obj) || PyDict_Check(obj) || PyUnicode_Check(obj) || PyBytes_Check(obj) ||
        PyByteArray_Check(obj) || PyFloat_Check(obj) || PyLong_Check(obj) || obj == Py_None) {
        return {};
    }
    if (!offers_array_interface(Py_TYPE(obj))) return {};
    // An ndarray of a class of its own iterates its rows as numpy does, and
    // asarray would drop what the class adds (a masked array's mask).
    PyTypeObject* ndarray = ndarray_type();
    PyObject* asarray = asarray_function();
    if (ndarray == nullptr || asarray == nullptr || PyObject_TypeCheck(obj, ndarray)) return {};
    PyObject* raw = call_parking_at_exit([asarray, obj] { return PyObject_CallOneArg(asarray, obj); });
    if (raw == nullptr) return {};  // its error stays pending
    py::object array = py::reinterpret_steal<py::object>(raw);
    if (Py_TYPE(raw) == ndarray) {
        const long ndim = ndim_of(raw);
        if (ndim == 1 || ndim == 2) return array;
    }
    py_drop(std::move(array));
    return {};
}

}  // namespace vorn::python
